/*
 * Boils a record file down to counts and words them for the commands' reports. The reader makes
 * one pass over the file, its report becomes the facts, and only non-zero oddities are put into
 * text.
 */
#include "RecordFacts.h"

#include "InputFile.h"

namespace zq::tool {

RecordFacts readRecordFacts(const std::string& path) {
    InputFile in(path);
    // The callback ignores the notifications because the totals come from the reader's own report.
    const RecordReadReport read = in.forEachNotification([](std::span<const std::uint8_t>) {});
    return {.bytes = read.bytesRead,
            .frames = read.frames,
            .shortNotifications = read.shortNotifications,
            .strayBytes = read.strayBytes()};
}

std::string describeContent(const RecordFacts& facts) {
    std::string s;
    if (facts.shortNotifications > 0)
        s += std::to_string(facts.shortNotifications) +
             (facts.shortNotifications == 1 ? " short notification" : " short notifications");
    if (facts.strayBytes > 0) {
        // The tab only separates: with no short notifications the text starts at the bracket.
        if (!s.empty()) s += '\t';
        // Appended piece by piece: GCC 12 at -O3 warns falsely on "(" + std::string.
        s += '(';
        s += std::to_string(facts.strayBytes);
        s += " bytes not whole frames)";
    }
    return s;
}

}  // namespace zq::tool
