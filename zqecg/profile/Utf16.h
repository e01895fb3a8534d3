#pragma once
// UTF-16 view of the kit's UTF-8 texts.
//
// The profile rules count characters as 16-bit text units (a character outside the Basic
// Multilingual Plane counts twice) and test them unit by unit, so the checks convert first.
// Conversion is strict: malformed UTF-8 (stray or missing continuation bytes, overlong forms,
// encoded surrogates, values above U+10FFFF) gives nullopt, never a guess.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zq {

// The UTF-16 code units of utf8, or nullopt when utf8 is not well-formed UTF-8.
std::optional<std::u16string> toUtf16(std::string_view utf8);

// The number of UTF-16 code units of utf8, or nullopt when it is not well-formed UTF-8.
std::optional<std::size_t> utf16Length(std::string_view utf8);

}  // namespace zq
