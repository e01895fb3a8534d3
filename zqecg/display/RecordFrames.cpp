#include "zqecg/display/RecordFrames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/Frames.h"

namespace zq {

FrameEcg frameEcg(std::span<const std::uint8_t, 64> frame) {
    FrameEcg out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = readInt16LE(frame.data() + kFrameHeaderBytes + 2 * i);
    return out;
}

std::vector<FrameEcg> recordEcgFrames(std::span<const std::uint8_t> record) {
    std::vector<FrameEcg> frames;
    frames.reserve(record.size() / kDeviceFrameBytes);
    for (std::size_t off = 0; off + kDeviceFrameBytes <= record.size(); off += kDeviceFrameBytes)
        frames.push_back(frameEcg(record.subspan(off).first<64>()));
    return frames;
}

std::vector<std::uint8_t> readRecordBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

std::vector<std::uint8_t> takeFrontBytes(int n, std::vector<std::uint8_t>& data) {
    if (n <= 0) return {};
    const auto take = std::min(static_cast<std::size_t>(n), data.size());
    std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    return out;
}

}  // namespace zq
