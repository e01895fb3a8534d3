/*
 * Decodes UTF-8 strictly, one code point at a time, and either builds the UTF-16 units or only
 * counts them. Both public functions loop over the same decoder, which moves the index past each
 * sequence it accepts, so they agree on what is malformed. The first bad sequence ends the call
 * with nullopt and no partial result.
 */
#include "zqecg/profile/Utf16.h"

#include <cstdint>

namespace zq {
namespace {

// Decodes one code point at utf8[i], advancing i; false on malformed input (RFC 3629).
bool decodeOne(std::string_view utf8, std::size_t& i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(utf8[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        ++i;
        return true;
    }
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {  // 0xC0 and 0xC1 only start overlong forms
        extra = 1;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return false;  // continuation byte in lead position, or 0xF5..0xFF
    }
    // Callers keep i below size(), so the subtraction cannot wrap. The test must come before the
    // loop, which reads up to byte(i + extra).
    if (utf8.size() - i - 1 < extra) return false;  // truncated sequence
    for (std::size_t k = 1; k <= extra; ++k) {
        const std::uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 AF decodes to 0x2F, below the three-byte minimum 0x800, and is refused here as
    // overlong.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = cp;
    i += extra + 1;
    return true;
}

}  // namespace

std::optional<std::u16string> toUtf16(std::string_view utf8) {
    std::u16string units;
    units.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        if (!decodeOne(utf8, i, cp)) return std::nullopt;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D and the low ten bits 0x200
            // give 0xDE00.
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    return units;
}

std::optional<std::size_t> utf16Length(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        if (!decodeOne(utf8, i, cp)) return std::nullopt;
        n += cp >= 0x10000 ? 2 : 1;
    }
    return n;
}

}  // namespace zq
