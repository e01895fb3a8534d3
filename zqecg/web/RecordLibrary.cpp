/*
 * Turns record files into what the monitor shows: a JSON list, a stretch of samples, a PDF or an
 * EDF file. resolve checks a requested name and gives back a canonical path of the kind that ecg,
 * writeReport and writeEdf take. Files are counted in 64-byte frames of 0.06 s, so a duration can
 * come from the size alone, and a start time is the modification time less the duration. Only list
 * changes state after construction: the cache analysed_.
 */
#include "zqecg/web/RecordLibrary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

#include "zqecg/display/EcgStrip.h"
#include "zqecg/display/RecordFrames.h"
#include "zqecg/display/cairo/EcgReport.h"
#include "zqecg/interop/edf/EdfExport.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/platform/Log.h"
#include "zqecg/storage/RecordFileReader.h"
#include "zqecg/storage/RecordName.h"
#include "zqecg/upload/PendingLists.h"
#include "zqecg/web/StreamMessages.h"

namespace zq::web {
namespace fs = std::filesystem;

namespace {

constexpr double kMaxAnalysedSeconds = 2 * 3600;
constexpr double kMaxPlaybackSeconds = 60;

std::int64_t modifiedSeconds(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

}  // namespace

RecordLibrary::RecordLibrary(fs::path documents, std::shared_ptr<KeyValueStore> userDefaults)
    : documents_(std::move(documents)), userDefaults_(std::move(userDefaults)) {}

std::variant<fs::path, Refusal> RecordLibrary::resolve(std::string_view name) const {
    if (const Status named = checkRecordName(name); !named.ok())
        return Refusal{400, "not a record name: " + named.message()};
    const fs::path p = recordFilePath(documents_, name);
    std::error_code ec;
    // Looks at the entry itself and not at a link's target, so that a link still shows as one in
    // the test below.
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return Refusal{404, "no record of that name"};
    if (fs::is_symlink(st) || !fs::is_regular_file(st)) return Refusal{403, "not a record file of the documents directory"};
    // The documents directory itself may sit behind a link; the record must be right inside it.
    const fs::path dir = fs::canonical(documents_, ec);
    // This call overwrites ec. Had the directory's own lookup failed, dir would be empty and the
    // comparison below would still refuse.
    const fs::path file = fs::canonical(p, ec);
    if (ec || file.parent_path() != dir) return Refusal{403, "not a record file of the documents directory"};
    return file;
}

nlohmann::json RecordLibrary::list(const std::set<std::string>& recordingNow) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(documents_, ec)) {
        std::error_code sec;
        if (e.path().extension() == ".bin" && e.is_regular_file(sec) && !e.is_symlink(sec)) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::set<std::string> uploadPending;
    if (userDefaults_)
        for (const auto& u : pending::uploads(*userDefaults_)) uploadPending.insert(u.recordName);

    nlohmann::json out = nlohmann::json::array();
    for (const fs::path& f : files) {
        const std::string name = f.stem().string();
        // The same check as in resolve, so the list offers no name that resolve would answer with
        // 400.
        if (!checkRecordName(name).ok()) continue;
        std::error_code sec;
        const auto size = fs::file_size(f, sec);
        if (sec) continue;
        const std::int64_t mtime = modifiedSeconds(f);
        const bool recording = recordingNow.count(name) > 0;
        Analysis& a = analysed_[name];
        // A record still being written is not analysed and its entry stays as it was. Once
        // recording ends, the size or time no longer matches the entry, and the next list analyses
        // the file.
        if (!recording && (a.size != size || a.mtime != mtime)) {
            // Stored before the analysis is tried, so a record that fails is not tried again on
            // every list, only after its size or time changes. The first duration is an estimate
            // from the size: 64000 bytes are 1000 frames, or 60 s. It decides whether the file is
            // short enough to analyse; the limit of 7200 s is 120000 frames.
            a = Analysis{size, mtime, static_cast<double>(size / 64) * 0.06, std::nullopt, std::nullopt};
            if (a.seconds <= kMaxAnalysedSeconds) {
                try {
                    const auto frames = readRecordDeviceFrames(f);
                    a.seconds = static_cast<double>(frames.size()) * 0.06;
                    for (const ReportBeat& b : analyseRecordBeats(frames)) {
                        // A beat without a rate would otherwise pull the minimum down to 0 or
                        // below.
                        if (b.heartRate <= 0) continue;
                        a.minHR = std::min(a.minHR.value_or(b.heartRate), b.heartRate);
                        a.maxHR = std::max(a.maxHR.value_or(b.heartRate), b.heartRate);
                    }
                } catch (const std::exception& e) {
                    log().error("web monitor: cannot analyse {}: {}", f.string(), e.what());
                }
            }
        }
        const double seconds = recording ? static_cast<double>(size / 64) * 0.06 : a.seconds;
        // The last write counts as the end of the record, so the start is that time less the whole
        // seconds of the duration, given in milliseconds.
        nlohmann::json r{{"name", name},
                         {"bytes", size},
                         {"duration", std::round(seconds * 100) / 100},
                         {"start", (mtime - static_cast<std::int64_t>(seconds)) * 1000},
                         {"minHR", nullptr},
                         {"maxHR", nullptr},
                         {"upload", recording ? "recording" : uploadPending.count(name) ? "upload pending" : "not pending"}};
        if (!recording && a.minHR) {
            r["minHR"] = *a.minHR;
            r["maxHR"] = *a.maxHR;
        }
        out.push_back(std::move(r));
    }
    return out;
}

nlohmann::json RecordLibrary::ecg(const fs::path& record, double from, double seconds) const {
    seconds = std::clamp(seconds, 0.0, kMaxPlaybackSeconds);
    // Must come before the cast below: converting a negative double to an unsigned integer is
    // undefined.
    from = std::max(0.0, from);
    RecordFileReader reader(record);
    // The start is rounded down to a whole frame. From 1.0 s for 0.5 s gives frames 16 to 24
    // (16.67 down to 16, 8.33 up to 9), and the answer's "from" is 0.96, the true time of its
    // first sample.
    const auto firstFrame = static_cast<std::uint64_t>(std::floor(from / 0.06));
    const auto lastFrame = firstFrame + static_cast<std::uint64_t>(std::ceil(seconds / 0.06));
    nlohmann::json samples = nlohmann::json::array();
    DeviceFrame frame;
    std::uint64_t index = 0;
    // Read only as far as the stretch: the duration comes from the file's size (the frames a
    // clean file holds), unless the stretch reaches its end anyway.
    while (index < lastFrame && reader.next(frame)) {
        // Frames before the stretch are read and thrown away, so a later start costs more reading.
        if (index >= firstFrame)
            for (std::int16_t s : frameEcg(frame)) samples.push_back(s);
        ++index;
    }
    // Reading stopped at the stretch's end, so index is not yet the record's length. Had the
    // reader run out first, index would already be the number of frames read.
    if (index == lastFrame) {
        std::error_code ec;
        index = std::max<std::uint64_t>(index, fs::file_size(record, ec) / 64);
    }
    return {{"name", record.stem().string()},
            {"sampleRate", kSampleRate},
            {"baseline", kEcgBaseline},
            {"uvPerUnit", kMicrovoltsPerUnit},
            {"from", static_cast<double>(firstFrame) * 0.06},
            {"duration", static_cast<double>(index) * 0.06},
            {"samples", std::move(samples)}};
}

void RecordLibrary::writeReport(const fs::path& record, const fs::path& out) const {
    ReportOptions o;
    o.title = record.filename().string();
    std::error_code ec;
    const auto bytes = fs::file_size(record, ec);
    // If the size cannot be read, the start falls back to the modification time.
    o.recordStartSeconds = static_cast<double>(modifiedSeconds(record)) -
                           static_cast<double>(ec ? 0 : bytes / kDeviceFrameBytes) * kFrameSeconds;
    writeEcgReport(out, record, o);
}

void RecordLibrary::writeEdf(const fs::path& record, const fs::path& out) const {
    RecordFileReader reader(record);
    interop::EdfExportOptions options;
    // Whole-number form of 0.06 s per frame: 1050 frames * 6 / 100 = 63 s. The multiplication has
    // to come first, since 6 / 100 alone is 0. This file_size throws on failure.
    options.startTime = static_cast<std::time_t>(modifiedSeconds(record) - static_cast<std::int64_t>(fs::file_size(record) / 64 * 6 / 100));
    options.recording = record.stem().string();
    DeviceFrame frame;
    // The span refers to the one frame buffer, so its bytes hold only until the next call reads
    // over them.
    const auto written = interop::exportEdf(
        [&]() -> std::span<const std::uint8_t> {
            if (!reader.next(frame)) return {};
            return frame;
        },
        out, options);
    if (!written.ok()) throw std::runtime_error(written.status().message());
}

}  // namespace zq::web
