/*
 * Judges whether a name may serve as a record's file name and builds the path from one that may.
 * The check stops at the first rule broken and says which. The path builder checks nothing itself,
 * so the check has to come first.
 */
#include "zqecg/storage/RecordName.h"

namespace zq {

Status checkRecordName(std::string_view name) {
    const auto refused = [](std::string why) { return Status::invalidArgument(std::move(why)); };
    if (name.empty()) return refused("the name is empty");
    if (name == "." || name == "..") {
        std::string why = "\"";  // appended: GCC 12 at -O3 warns falsely on "\"" + std::string
        why += name;
        why += "\" names a directory";
        return refused(why);
    }
    for (char c : name) {
        // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative and
        // count as below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') return refused("the name contains a path separator");
        if (u == 0) return refused("the name contains a NUL character");
        if (u < 0x20 || u == 0x7F) return refused("the name contains a control character");
    }
    // The 4 is the length of ".bin": a name of 251 bytes just fits, one of 252 is refused.
    if (name.size() + 4 > kMaxFileNameBytes)
        return refused("the name is too long for a file name (" + std::to_string(name.size()) + " bytes; at most " +
                       std::to_string(kMaxFileNameBytes - 4) + ")");
    return {};
}

std::filesystem::path recordFilePath(const std::filesystem::path& documents, std::string_view name) {
    return documents / (std::string(name) + ".bin");
}

}  // namespace zq
