// Fuzzes the whole pipeline: arbitrary notification sequences through ZqBleProcessor with
// analysis on and a recording running (decoder, engines, statistics, packets, results, the
// record sink), then the recorded bytes into the EDF+ writer.
//
// Input: one control byte (bits 0-3: the notification list is replayed 1 to 16 times, so short
// inputs reach the result stage; bits 4-5: the wearer's profile), then notifications, each a
// length byte and that many bytes; length 255 is an absent notification (stream time only).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "zqecg/interop/edf/EdfExport.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/Log.h"
#include "zqecg/storage/RecordReplay.h"

namespace {

class MemorySink final : public zq::RecordDataSink {
public:
    void writeData(std::span<const std::uint8_t> bytes) override { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    std::vector<std::uint8_t> bytes_;
};

// Where the EDF output goes: $ZQ_FUZZ_SCRATCH (scripts/fuzz.sh sets it inside the build tree),
// else a directory of this process under the temporary directory. The file is removed after
// each input.
const std::filesystem::path& scratchDir() {
    static const std::filesystem::path dir = [] {
        if (const char* env = std::getenv("ZQ_FUZZ_SCRATCH"); env && *env) {
            std::filesystem::create_directories(env);
            return std::filesystem::path(env);
        }
        std::string templ = (std::filesystem::temp_directory_path() / "zq-pipeline-fuzz-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        return std::filesystem::path(templ);
    }();
    return dir;
}

zq::ProfileTexts profile(int choice) {
    switch (choice) {
        case 0: return {};
        case 1: return {"175", "70", "35"};
        case 2: return {"0", "-5", "99999999999999999999"};
        default: return {"", "abc", "1e9"};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Odd lengths and engine diagnostics are logged, and every input makes a new processor.
    static const bool quiet = (zq::setLogLevel(spdlog::level::err), true);
    (void)quiet;
    if (size < 1) return 0;
    const int repeat = 1 + (data[0] & 0x0f);
    const zq::ProfileTexts texts = profile((data[0] >> 4) & 0x03);
    data += 1;
    size -= 1;

    auto sink = std::make_shared<MemorySink>();
    {
        zq::RecordReplay replay({.profile = zq::RecordReplay::fixedProfile(texts)});
        replay.onResult([](const zq::ZQResult& r) {
            if (r.battery < 0 || r.battery > 255) __builtin_trap();
        });
        zq::ZqBleProcessor& processor = replay.processor();
        processor.setRecordSink(sink);
        processor.setBeatObserver([](const zq::EcgBeat& b) {
            if (b.sampleIndex < 0) __builtin_trap();
        });
        processor.startRecord();
        for (int r = 0; r < repeat; ++r) {
            std::size_t off = 0;
            while (off < size) {
                std::size_t len = data[off++];
                if (len == 255) {
                    processor.processBleData(nullptr);
                    continue;
                }
                if (len > size - off) len = size - off;
                processor.processBleData(std::span<const std::uint8_t>(data + off, len));
                off += len;
            }
        }
        processor.endRecord([](const std::optional<zq::ZQDevicePacket>&) {});
    }

    // What was recorded, as a record file holds it, into the EDF writer. A clear refusal is fine.
    const auto out = scratchDir() / ("fuzz-" + std::to_string(::getpid()) + ".edf");
    (void)zq::interop::exportEdf(sink->bytes_, out);
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return 0;
}
