/*
 * Turns a record, from memory or a file, into 64-byte device frames and the ECG samples inside
 * them. Both sources go through RecordFileReader; when a record read to its end has a report that
 * is not clean, that is logged and the frames are kept. The whole-record functions hold every
 * frame, while forEachRecordFrame hands out one at a time and readRecordStretch uses it to keep
 * only the samples asked for.
 */
#include "zqecg/display/RecordFrames.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/platform/Log.h"

namespace zq {
namespace {

std::vector<DeviceFrame> readAll(RecordFileReader& reader, const std::string& name) {
    std::vector<DeviceFrame> frames;
    DeviceFrame f;
    while (reader.next(f)) frames.push_back(f);
    if (!reader.report().clean()) log().warn("{}: {}", name, describe(reader.report()));
    return frames;
}

}  // namespace

FrameEcg frameEcg(std::span<const std::uint8_t, 64> frame) {
    FrameEcg out{};
    // Samples are 16 bits, low byte first, so sample 3 starts 6 bytes past the header.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = readInt16LE(frame.data() + kFrameHeaderBytes + 2 * i);
    return out;
}

std::vector<DeviceFrame> recordDeviceFrames(std::span<const std::uint8_t> record) {
    std::size_t pos = 0;
    RecordFileReader reader(
        [&record, &pos](std::uint8_t* buf, std::size_t n) {
            // pos never passes the end, so the subtraction cannot wrap, and 0 is returned once all
            // is read. An empty record may have a null data pointer, hence the test before memcpy.
            const std::size_t k = std::min(n, record.size() - pos);
            if (k) std::memcpy(buf, record.data() + pos, k);
            pos += k;
            return k;
        },
        "record");
    try {
        return readAll(reader, "record");
    } catch (const NotARecordFile& e) {
        // Bytes a host hands a view: nothing to show, said in the log.
        log().error("{}", e.what());
        return {};
    }
}

std::vector<DeviceFrame> readRecordDeviceFrames(const std::filesystem::path& path) {
    RecordFileReader reader(path);
    return readAll(reader, path.string());
}

std::size_t forEachRecordFrame(const std::filesystem::path& path, const std::function<bool(const DeviceFrame&)>& fn) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec) throw std::runtime_error(path.string() + ": " + ec.message());
    if (!std::filesystem::is_regular_file(st)) throw std::runtime_error(path.string() + " is not a regular file");
    RecordFileReader reader(path);
    std::size_t n = 0;
    DeviceFrame f;
    while (reader.next(f)) {
        ++n;
        // The frame that stops the walk is counted: false on the third returns 3, and the report
        // on a half-read record is not logged.
        if (!fn(f)) return n;
    }
    if (!reader.report().clean()) log().warn("{}: {}", path.string(), describe(reader.report()));
    return n;
}

RecordStretch readRecordStretch(const std::filesystem::path& path, std::size_t first, std::size_t count) {
    RecordStretch s;
    s.first = first;
    std::size_t i = 0;
    s.totalFrames = forEachRecordFrame(path, [&](const DeviceFrame& f) {
        // Subtracting keeps a huge count from overflowing first + count; 100 and 170 select frames
        // 100 to 269.
        if (i >= first && i - first < count) s.ecg.push_back(frameEcg(f));
        ++i;
        // Goes on past the stretch because totalFrames needs the whole record counted.
        return true;
    });
    return s;
}

std::vector<FrameEcg> ecgOfFrames(std::span<const DeviceFrame> frames) {
    std::vector<FrameEcg> out;
    out.reserve(frames.size());
    for (const auto& f : frames) out.push_back(frameEcg(f));
    return out;
}

std::vector<FrameEcg> recordEcgFrames(std::span<const std::uint8_t> record) {
    return ecgOfFrames(recordDeviceFrames(record));
}

std::vector<std::uint8_t> takeFrontBytes(int n, std::vector<std::uint8_t>& data) {
    if (n <= 0) return {};
    // Asking for 64 of 40 bytes takes the 40 and leaves data empty. The bytes are copied out
    // before erase moves the rest forward.
    const auto take = std::min(static_cast<std::size_t>(n), data.size());
    std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    return out;
}

}  // namespace zq
