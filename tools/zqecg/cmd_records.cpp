// zqecg records: the record files in the documents directory (size, duration, start time, what
// they hold besides frames) and the stored last-record summary.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CheckedOutput.h"
#include "Command.h"
#include "InputFile.h"
#include "RecordFacts.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/storage/LastRecordSummary.h"

namespace zq::tool {
namespace {

namespace fs = std::filesystem;


std::string localTime(std::time_t t) {
    std::tm tm{};
    char buf[32] = "?";
    if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

void runRecords() {
    const Platform platform = Platform::installed();
    const fs::path docs = platform.directories->documentsDirectory();
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(docs, ec))
        if (e.path().extension() == ".bin" && e.is_regular_file(ec)) files.push_back(e.path());
    if (ec) throw std::runtime_error("cannot list " + docs.string() + ": " + ec.message());
    std::sort(files.begin(), files.end());

    const ZQLastFileInfo info = readLastFileInfo(*platform.userDefaults, docs);
    std::optional<RecordFacts> last;  // the file the summary names, as read below

    printStdout("records in %s\n", docs.string().c_str());
    printStdout("name\tbytes\tduration s\tstart\n");
    for (const fs::path& f : files) {
        RecordFacts facts;
        try {
            facts = readRecordFacts(f.string());
        } catch (const std::runtime_error& e) {
            // One file that is not a record file (or cannot be read) does not end the list.
            std::error_code ec;
            const auto size = fs::file_size(f, ec);
            printStdout("%s\t%llu\t-\t-\t(%s)\n", f.stem().string().c_str(),
                        static_cast<unsigned long long>(ec ? 0 : size), e.what());
            continue;
        }
        const bool isLast = !info.filePath.empty() && fs::path(info.filePath) == f;
        if (isLast) last = facts;
        // One start per record: the summary's for the record it describes; otherwise when the
        // file was created (its first recording began), or where the file system does not keep
        // that, the time its last notification was written less its length.
        std::string start = "?";
        struct statx sx{};
        if (isLast && info.recordStartTime > 0)
            start = localTime(static_cast<std::time_t>(info.recordStartTime / 1000));
        else if (::statx(AT_FDCWD, f.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0)
            start = localTime((sx.stx_mask & STATX_BTIME)
                                  ? static_cast<std::time_t>(sx.stx_btime.tv_sec)
                                  : static_cast<std::time_t>(sx.stx_mtime.tv_sec) -
                                        static_cast<std::time_t>(facts.seconds()));
        printStdout("%s\t%llu\t%.2f\t%s", f.stem().string().c_str(), static_cast<unsigned long long>(facts.bytes),
                    facts.seconds(), start.c_str());
        if (const std::string content = describeContent(facts); !content.empty()) printStdout("\t%s", content.c_str());
        printStdout("\n");
    }
    if (files.empty()) printStdout("(none)\n");

    printStdout("last record\t%s\n", info.filePath.empty() ? "(none)" : info.filePath.c_str());
    printStdout("start\t%" PRId64 " ms", info.recordStartTime);
    if (info.recordStartTime > 0) printStdout(" (%s)", localTime(static_cast<std::time_t>(info.recordStartTime / 1000)).c_str());
    // The duration is the file's, as in the list; the stored one is that of the last recording
    // into it, which is shorter when the file continues earlier recordings.
    if (last) {
        printStdout("\tduration\t%.2f s", last->seconds());
        if (std::abs(last->seconds() - static_cast<double>(info.recordDuration)) > 1.0)
            printStdout("\t(last recording %" PRId64 " s)", info.recordDuration);
        printStdout("\n");
    } else {
        printStdout("\tduration\t%" PRId64 " s\n", info.recordDuration);
    }
    printStdout("heart rate\tmin %d\tavg %d\tmax %d\tsteps\t%d\n", info.minHR, info.avgHR, info.maxHR, info.totalStepNum);
}

Registration recordsReg([](CommandLine& app) {
    auto cmd = app.add_subcommand("records", "List the record files and the last-record summary");
    cmd.callback([] { runRecords(); });
});

}  // namespace
}  // namespace zq::tool
