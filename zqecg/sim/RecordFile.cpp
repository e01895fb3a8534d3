#include "zqecg/sim/RecordFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zq::sim {

void writeRecordFile(const std::filesystem::path& path, std::span<const Frame> frames) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create record file " + path.string() + ": " + std::strerror(errno));
    for (const Frame& f : frames) out.write(reinterpret_cast<const char*>(f.data()), f.size());
    out.flush();
    if (!out) throw std::runtime_error("cannot write record file " + path.string() + ": " + std::strerror(errno));
}

}  // namespace zq::sim
