/*
 * Pins down the text rules, the blank-value test, the JSON conversion and the time stamp of
 * ConFunc, mostly at the edges where a result flips. Most tests walk a table of rows, each an
 * input with a reason that SCOPED_TRACE prints on failure, so a new edge case is one more row.
 * Inputs are built from UTF-8 bytes because the rules count UTF-16 units, and the two differ. The
 * time test sets its own clock and the JSON failure test captures the log, so neither depends on
 * the real time or on another test.
 */
#include "zqecg/profile/ConFunc.h"

#include "zqecg/platform/LogCapture.h"
#include "zqecg/platform/TestPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace zq {
namespace {

// Builds names of an exact length: "a1" fifteen times plus "Z" is 31 units, the longest allowed,
// and sixteen times is 32, the first refused.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The bytes are escaped so that the input is exact. A hex escape takes in every hex digit after
// it, so a letter such as "a" has to be joined with + and not written straight after the escape.
const std::string kTwo = "\xE2\x9E\x8B";    // ➋ U+278B, 3 UTF-8 bytes, 1 UTF-16 unit
const std::string kNine = "\xE2\x9E\x92";   // ➒ U+2792
const std::string kOne = "\xE2\x9E\x8A";    // ➊ U+278A, just below the set
const std::string kTen = "\xE2\x9E\x93";    // ➓ U+2793, just above the set
const std::string kZhang = "\xE5\xBC\xA0";  // 张
const std::string kSan = "\xE4\xB8\x89";    // 三
// One code point, two UTF-16 units and four bytes, so a length counted in the wrong measure shows
// up.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // 😀 U+1F600, a surrogate pair: 2 units

// The text is a std::string and not a char pointer, so a row can hold an embedded NUL, as "ab\0c"
// with its length of 4 does.
struct TextCase {
    std::string text;
    bool expected;
    const char* why;
};

TEST(ConFunc, CompareUserName) {
    // The length is checked before the last unit. Fifteen emoji are 30 units, so one nine-key
    // character makes 31 and passes, while an added "a" makes 32 and fails despite the same
    // ending. A name ending in an emoji fails because its last unit is a surrogate, outside the
    // nine-key range.
    const TextCase cases[] = {
        {repeat("a1", 15) + "Z", true, "31 ASCII letters and digits"},
        {repeat("a1", 16), false, "32 letters and digits"},
        {"", false, "empty"},
        {"user_1", false, "underscore"},
        {"user 1", false, "space"},
        {kZhang + kSan, false, "two Chinese characters"},
        {kZhang + kTwo, true, "Chinese then a nine-key character"},
        {"a_b " + kNine, true, "anything before a final nine-key character"},
        {kTwo + "a", false, "nine-key character not last"},
        {kTen, false, "U+2793 is not a nine-key character"},
        {"\xEF\xBC\xA1\xEF\xBC\xA2", false, "full-width letters are not ASCII"},
        // Lengths are UTF-16 units, not bytes and not code points.
        {repeat(kTwo, 31), true, "31 units in 93 bytes"},
        {repeat(kTwo, 32), false, "32 units"},
        {repeat(kEmoji, 15) + kTwo, true, "16 code points, 31 units"},
        {repeat(kEmoji, 15) + "a" + kTwo, false, "17 code points, 32 units"},
        {"ab" + kEmoji, false, "ends in a surrogate pair"},
        {std::string("ab\0c", 4), false, "embedded NUL"},
        {"abc\xFF", false, "not UTF-8"},
        {"abc\xE2\x9E", false, "truncated nine-key character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ConFunc::compareUserName(c.text), c.expected);
    }
}

TEST(ConFunc, IsNineKeyChinese) {
    // The empty text passes because no unit breaks the rule, whereas compareUserName refuses it.
    // The truncated row starts with a valid character but fails as a whole, since the conversion
    // to UTF-16 comes before any unit is looked at.
    const TextCase cases[] = {
        {"", true, "empty"},
        {kTwo, true, "first of the set"},
        {kNine, true, "last of the set"},
        {"\xE2\x9E\x8B\xE2\x9E\x8C\xE2\x9E\x8D\xE2\x9E\x8E\xE2\x9E\x8F\xE2\x9E\x90\xE2\x9E\x91"
         "\xE2\x9E\x92",
         true, "all eight"},
        {kOne, false, "U+278A below the set"},
        {kTen, false, "U+2793 above the set"},
        {kTwo + "a", false, "one ASCII letter"},
        {kTwo + kZhang, false, "one Chinese character"},
        {kTwo + "\xE2\x9E", false, "not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ConFunc::isNineKeyChinese(c.text), c.expected);
    }
}

TEST(ConFunc, ComparePhone) {
    // The last nine characters are split off and the rest must be 1s followed by digits of the
    // set. "113012345678" leaves "113" and passes; "130123456789" leaves "130", whose 0 is not in
    // the set; "11012345678" leaves "11", with nothing after the 1s. Digits of other scripts take
    // several bytes and fail the ASCII test.
    const TextCase cases[] = {
        {"13012345678", true, "1, 3, nine digits"},
        {"14012345678", true, "second digit 4"},
        {"15012345678", true, "second digit 5"},
        {"17012345678", true, "second digit 7"},
        {"18012345678", true, "second digit 8"},
        {"19012345678", true, "second digit 9"},
        {"12012345678", false, "second digit 2"},
        {"16012345678", false, "second digit 6"},
        {"10012345678", false, "second digit 0"},
        {"11012345678", false, "second digit 1 leaves no digit of the set"},
        {"1301234567", false, "10 digits"},
        {"130123456789", false, "12 digits with one digit of the set"},
        {"113012345678", true, "two leading 1s"},
        {"135012345678", true, "two digits of the set after the 1"},
        {"1111357999999999", true, "long runs of both"},
        {"23012345678", false, "does not start with 1"},
        {"13", false, "too short"},
        {"", false, "empty"},
        {"+8613012345678", false, "country prefix"},
        {" 13012345678", false, "leading space: the whole text must match"},
        {"13012345678 ", false, "trailing space"},
        {"1301234567a", false, "letter among the nine"},
        {"1301234567\xEF\xBC\x98", false, "full-width digit"},
        {"1301234567\xD9\xA8", false, "Arabic-Indic digit"},
        {"1301234567\xFF", false, "not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ConFunc::comparePhone(c.text), c.expected);
    }
}

TEST(ConFunc, IsBlankString) {
    using nlohmann::json;
    struct Case {
        json value;
        bool expected;
        const char* why;
    };
    // The JSON type picks the path: -999 is a signed integer, 999u an unsigned one that is never
    // blank, and -999.0 a double. Doubles are blank above -1000 and up to -999, so -999.9 is and
    // -1000.0 is not. The range is tested on the double itself, so 1e300, NaN and infinity need no
    // integer conversion.
    const Case cases[] = {
        {nullptr, true, "null"},
        {"", true, "empty text"},
        {"   ", true, "three spaces"},
        {" \t\t ", true, "spaces and tabs"},
        {"-999", true, "the marker as text"},
        {-999, true, "the marker as number"},
        {-999.0, true, "the marker as double"},
        {-999.9, true, "truncates toward zero onto the marker"},
        {" -999", true, "text read leniently: leading blank"},
        {"-999.5", true, "text read leniently: fraction ignored"},
        {"0", false, "text 0"},
        {"abc", false, "text abc"},
        {" a ", false, "text with a letter"},
        {"\n", false, "a newline is not a space or a tab"},
        {"-9990", false, "text with more digits"},
        {"999", false, "positive text"},
        {"-99999999999999999999999", false, "huge text saturates, never wraps"},
        {5, false, "number 5"},
        {0, false, "number 0"},
        {-1000.0, false, "below the marker"},
        {-998.9, false, "above the marker"},
        {999u, false, "unsigned"},
        {1e300, false, "out of integer range"},
        {std::numeric_limits<double>::quiet_NaN(), false, "NaN"},
        {-std::numeric_limits<double>::infinity(), false, "minus infinity"},
        {true, false, "boolean"},
        {json::object(), false, "dictionary"},
        {json::array({-999}), false, "list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ConFunc::isBlankString(c.value), c.expected);
    }
    // A missing key of the store reads as nullopt.
    EXPECT_TRUE(ConFunc::isBlankString(std::optional<json>{}));
    // A present value gets the same answer as the bare JSON value would.
    EXPECT_TRUE(ConFunc::isBlankString(std::optional<json>("-999")));
    EXPECT_FALSE(ConFunc::isBlankString(std::optional<json>("x")));
}

TEST(ConFunc, ConvertJSONWithDicRoundTripsPrettyUtf8) {
    // The ratio 0.25 is exact in binary, and "72" stays a text beside the number 3, so the parsed
    // result can be compared for equality.
    const nlohmann::json dic = {{"username", kZhang + kSan},
                                {"heartRate", "72"},
                                {"count", 3},
                                {"ratio", 0.25},
                                {"nested", {{"a", "b"}}}};
    const std::string text = ConFunc::convertJSONWithDic(dic);
    EXPECT_EQ(nlohmann::json::parse(text), dic);
    EXPECT_NE(text.find(kZhang + kSan), std::string::npos) << "UTF-8 is written as is";
    // Object keys are written in sorted order, so "count" comes first and the comma after it is
    // certain.
    EXPECT_NE(text.find("\n  \"count\": 3,\n"), std::string::npos) << "one indented member per line";
    EXPECT_EQ(ConFunc::convertJSONWithDic(nlohmann::json::object()), "{}");
}

TEST(ConFunc, ConvertJSONWithDicReportsWhatCannotBeWritten) {
    using nlohmann::json;
    struct Case {
        json value;
        const char* why;
    };
    // Two paths end in the same failure text. Wrong types, non-finite numbers and binary data are
    // found by a walk through the value before dumping, at any depth, as the NaN inside a list
    // shows; without that walk the library would write NaN as null. Bad UTF-8, in a key or a
    // value, is found by the strict dump, which throws.
    const Case cases[] = {
        {{{"name", "ab\xFF"}}, "text value not UTF-8"},
        {{{"ab\xC3", "x"}}, "key not UTF-8"},
        {{{"list", {1, std::nan("")}}}, "NaN inside a list"},
        {{{"v", std::numeric_limits<double>::infinity()}}, "infinity"},
        {{{"bin", json::binary({1, 2, 3})}}, "binary data"},
        {nullptr, "absent dictionary"},
        {json::array({1, 2}), "a list is not a dictionary"},
        {"text", "a text is not a dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Made anew for each row and before the call, so a message logged for one row cannot
        // satisfy the check of the next.
        LogCapture capture;
        // The text is spelled out instead of using kJsonConversionFailed, so a change to the
        // constant fails here.
        EXPECT_EQ(ConFunc::convertJSONWithDic(c.value), "字典转JSON出错");
        EXPECT_TRUE(capture.contains("converting the dictionary to JSON failed",
                                     spdlog::level::err));
    }
}

TEST(ConFunc, GetNowTimeTimestamp3DropsTheFraction) {
    using namespace std::chrono;
    // The fraction .900 would round up to the next second, so the expected text proves that it is
    // dropped.
    FixedClock clock(Clock::TimePoint(milliseconds(1'700'000'000'900)));
    EXPECT_EQ(ConFunc::getNowTimeTimestamp3(clock), "1700000000000");
    // 900 + 1,099 = 1,999 ms past the starting second, so only one whole second is gained.
    clock.advance(milliseconds(1'099));
    EXPECT_EQ(ConFunc::getNowTimeTimestamp3(clock), "1700000001000");

    // The plain form reads the installed platform's clock.
    auto test = TestPlatform::make();
    test.fixedClock->set(Clock::TimePoint(milliseconds(1'234'567'890'999)));
    // Declared after the platform it installs, so it is destroyed first, while that platform still
    // exists.
    ScopedPlatform scoped(test);
    EXPECT_EQ(ConFunc::getNowTimeTimestamp3(), "1234567890000");
}

}  // namespace
}  // namespace zq
