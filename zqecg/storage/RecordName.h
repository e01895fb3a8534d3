#pragma once
// Record names come from outside (the application passes them when a recording starts) and
// become file names in the documents directory: NAME.bin. A name that would leave that
// directory or name something else never becomes a path.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zqecg/platform/Status.h"

namespace zq {

// The longest file name the kit's file systems take (NAME_MAX on Linux), in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Ok when name can be a record name; otherwise InvalidArgument saying why: empty, "." or "..",
// containing "/", "\", a NUL or another control character (below 0x20, or 0x7F), or so long
// that NAME.bin is no file name (more than kMaxFileNameBytes bytes).
Status checkRecordName(std::string_view name);

// documents / (name + ".bin"). The name must have passed checkRecordName.
std::filesystem::path recordFilePath(const std::filesystem::path& documents, std::string_view name);

}  // namespace zq
