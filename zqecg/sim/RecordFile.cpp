/*
 * Puts the frames back to back through an AtomicFile; a failed write only ends the loop, and the
 * throw is left to the commit check.
 */
#include "zqecg/sim/RecordFile.h"

#include <stdexcept>

#include "zqecg/platform/AtomicFile.h"

namespace zq::sim {

void writeRecordFile(const std::filesystem::path& path, std::span<const Frame> frames) {
    AtomicFile out(path);
    for (const Frame& f : frames)
        if (!out.write(std::span<const std::uint8_t>(f)).ok()) break;
    if (!out.commit().ok())
        throw std::runtime_error("cannot write record file " + path.string() + ": " + out.failure()->reason());
}

}  // namespace zq::sim
