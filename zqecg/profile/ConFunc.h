#pragma once
// ConFunc: the small checks and conversions that the facade, the uploader and the pipeline
// share: user-name and phone-number rules, the nine-key input test, the blank-value test,
// dictionary to JSON text, the millisecond time stamp, and the screen's points per millimetre
// with the phone-model name that the ECG views draw true millimetres with.
//
// All operations are class operations without state, safe from any thread. Texts are UTF-8;
// the rules count and test characters as UTF-16 code units, and a text that is not valid
// UTF-8 fails every rule (it is never guessed at).
#include "zqecg/platform/Clock.h"
#include "zqecg/platform/Screen.h"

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

    // Screen points per physical millimetre: the bounds diagonal in points over the screen's
    // diagonal in millimetres, which the known phone and tablet screens give by their native
    // pixel height (a 1024/2048-pixel tablet is a 7.9-inch one when its model name says "Mini",
    // else 9.7-inch). Double precision, returned as single precision.
    //
    // A screen the table does not know, and a desktop display, get their millimetre from the
    // pixel density the screen reports (pixels per inch over pixels per point); only when it
    // reports none does an unknown screen count as 3.5 inches (88.9 mm). A desktop is a screen
    // whose machine is no phone, tablet or iPod: its pixel height tells nothing about its size.
    // The first form reads the installed Platform's screen. Every call asks the screen again.
    static float getPtEveryMM();
    static float getPtEveryMM(const Screen& screen);

    // The marketing name of the machine ("iPhone 7", "iPad Mini 2G", "iPhone Simulator"), or
    // the machine identifier itself when it is not one of the known models.
    static std::string iphoneType();
    static std::string iphoneType(const Screen& screen);
    static std::string iphoneType(const std::string& machineIdentifier);
};

}  // namespace zq
