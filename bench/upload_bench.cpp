// Archiving and hashing a finished record before its upload: a 100 MB record file (simulator
// frames, about 4.4 hours of recording) is zipped into the temporary directory and the
// archive's MD5 (Content-MD5) computed, both streaming. Reported: bytes of record per second
// of wall-clock time (the archive is compressed on up to four threads; the CPU column is the
// whole process's), and the growth of the resident set while it runs, peak minus start
// (kernel's VmHWM after resetting it through /proc/self/clear_refs).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "zqecg/sim/RecorderSimulator.h"
#include "zqecg/upload/RecordArchive.h"
#include "zqecg/upload/ZqEncryption.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kRecordBytes = 100ull * 1000 * 1000;

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}

bool resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    return static_cast<bool>(f.flush());
}

fs::path makeRecord(const fs::path& dir) {
    const fs::path p = dir / "bench-record.bin";
    zq::sim::RecorderSimulator recorder({});
    const auto frames = recorder.frames(60);
    std::ofstream out(p, std::ios::binary);
    std::uint64_t written = 0;
    for (std::size_t i = 0; written < kRecordBytes; ++i) {
        const auto& f = frames[i % frames.size()];
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        written += f.size();
    }
    return p;
}

void BM_ArchiveAndHash100MB(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("zq-upload-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path record = makeRecord(dir);
    const auto size = fs::file_size(record);
    const auto local = [](fs::file_time_type) { return std::tm{}; };
    long growthKb = 0;
    for (auto _ : state) {
        const long before = statusKb("VmRSS:");
        const bool peakReset = resetPeak();
        if (const zq::Status archived = zq::writeRecordArchive(record, dir / "a.zip", "a", local); !archived.ok()) {
            state.SkipWithError(archived.message().c_str());
            break;
        }
        auto md5 = zq::ZqEncryption::md5OfFile(dir / "a.zip");
        benchmark::DoNotOptimize(md5);
        if (peakReset) growthKb = std::max(growthKb, statusKb("VmHWM:") - before);
        state.counters["zip_ratio"] = static_cast<double>(fs::file_size(dir / "a.zip")) / static_cast<double>(size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.counters["rss_growth_MB"] = static_cast<double>(growthKb) / 1024.0;
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ArchiveAndHash100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
