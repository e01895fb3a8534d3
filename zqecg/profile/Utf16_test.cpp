#include "zqecg/profile/Utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace zq {
namespace {

TEST(Utf16, ConvertsEachPlaneToItsUnits) {
    // a (1 byte), é (2), ➋ (3), 😀 U+1F600 (4 bytes, a surrogate pair).
    const auto units = toUtf16("a\xC3\xA9\xE2\x9E\x8B\xF0\x9F\x98\x80");
    ASSERT_TRUE(units);
    EXPECT_EQ(*units, (std::u16string{u'a', 0x00E9, 0x278B, 0xD83D, 0xDE00}));
    EXPECT_EQ(utf16Length("a\xC3\xA9\xE2\x9E\x8B\xF0\x9F\x98\x80"), 5u);
    EXPECT_EQ(utf16Length("\xF4\x8F\xBF\xBF"), 2u);  // U+10FFFF, the last code point
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length(std::string("a\0b", 3)), 3u);  // NUL is a character like any other
}

TEST(Utf16, RejectsMalformedUtf8) {
    const char* const cases[] = {
        "\x80",              // continuation byte without a lead
        "ab\xFF",            // never valid in UTF-8
        "\xC1\xA1",          // overlong 'a'
        "\xE0\x80\xAF",      // overlong '/'
        "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
        "\xED\xA0\x80",      // encoded high surrogate
        "\xED\xBF\xBF",      // encoded low surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x9E",          // truncated at the end
        "\xE2\x9E\x61",     // continuation replaced by ASCII (a)
        "\xC3",              // lone lead byte
    };
    for (const char* c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c)));
        EXPECT_FALSE(toUtf16(c));
        EXPECT_FALSE(utf16Length(c));
    }
}

}  // namespace
}  // namespace zq
