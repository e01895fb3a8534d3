#pragma once
// ConFunc: the small checks and conversions that the facade, the uploader and the pipeline
// share: user-name and phone-number rules, the nine-key input test, the blank-value test,
// dictionary to JSON text and the millisecond time stamp.
//
// All operations are class operations without state, safe from any thread. Texts are UTF-8;
// the rules count and test characters as UTF-16 code units, and a text that is not valid
// UTF-8 fails every rule (it is never guessed at).
#include "zqecg/platform/Clock.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zq {

class ConFunc {
public:
    ConFunc() = delete;

    // The login account rule: 1 to 31 UTF-16 units; passes when the last unit is a nine-key
    // character (whatever the rest), otherwise only when every unit is an ASCII letter or digit.
    static bool compareUserName(std::string_view name);

    // The mobile-number rule: the whole text is one or more '1', then one or more of
    // 3, 4, 5, 7, 8, 9, then exactly nine digits (ASCII digits only).
    static bool comparePhone(std::string_view text);

    // True when every character is one of the pending-input characters of a nine-key Chinese
    // keyboard, U+278B..U+2792 ("➋".."➒"). The empty text gives true.
    static bool isNineKeyChinese(std::string_view text);

    // The blank-value test for a text or a number:
    //  - null is blank;
    //  - a value whose integer conversion is -999 (the kit's missing-value marker) is blank:
    //    a number truncated toward zero, or a text read leniently (leading spaces and tabs,
    //    an optional sign, the leading digits), so "-999", " -999" and "-999.5" are blank;
    //  - any other value that is not a text is not blank;
    //  - a text is blank when nothing but spaces and tabs remains after trimming them.
    static bool isBlankString(const nlohmann::json& value);
    // An absent value (as KeyValueStore::objectForKey reads a missing key) is blank.
    template <typename Optional>
        requires std::same_as<std::remove_cvref_t<Optional>, std::optional<nlohmann::json>>
    static bool isBlankString(Optional&& value) {
        return !value || isBlankString(*value);
    }

    // The dictionary as pretty-printed JSON text (indented, one member per line), UTF-8 left
    // unescaped. When it cannot be serialised (not an object, a text that is not valid UTF-8,
    // a number that is not finite, binary data), the failure is logged and the text
    // kJsonConversionFailed is returned instead.
    static std::string convertJSONWithDic(const nlohmann::json& dic);
    static constexpr const char* kJsonConversionFailed = "字典转JSON出错";

    // The current time as decimal milliseconds since 1970 at whole-second resolution (the
    // fraction of the second dropped, then times 1000), so it always ends in "000". The first
    // form reads the installed Platform's clock.
    static std::string getNowTimeTimestamp3();
    static std::string getNowTimeTimestamp3(const Clock& clock);
};

}  // namespace zq
