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

std::vector<std::uint8_t> readRecordFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open record file " + path.string() + ": " + std::strerror(errno));
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("cannot read record file " + path.string());
    in.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size))
        throw std::runtime_error("cannot read record file " + path.string() + ": " + std::strerror(errno));
    return bytes;
}

void forEachNotification(std::span<const std::uint8_t> bytes,
                         const std::function<void(std::span<const std::uint8_t>)>& fn) {
    for (std::size_t off = 0; off < bytes.size(); off += kFrameBytes)
        fn(bytes.subspan(off, std::min(kFrameBytes, bytes.size() - off)));
}

std::uint64_t forEachNotificationInFile(const std::filesystem::path& path,
                                        const std::function<void(std::span<const std::uint8_t>)>& fn) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open record file " + path.string() + ": " + std::strerror(errno));
    constexpr std::size_t kChunk = 1024 * kFrameBytes;  // 64 KiB: whole notifications
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t total = 0;
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(kChunk));
        auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        total += got;
        // Only the file's last piece can be short, so a partial notification is its tail.
        forEachNotification(std::span<const std::uint8_t>(buffer.data(), got), fn);
    }
    if (in.bad()) throw std::runtime_error("cannot read record file " + path.string() + ": " + std::strerror(errno));
    return total;
}

}  // namespace zq::sim
