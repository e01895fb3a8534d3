// zqecg records: the record files in the documents directory (size, duration, start time) and
// the stored last-record summary.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "CheckedOutput.h"
#include "Command.h"
#include "InputFile.h"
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

    printStdout("records in %s\n", docs.string().c_str());
    printStdout("name\tbytes\tduration s\tstart\n");
    for (const fs::path& f : files) {
        InputFile in(f.string());
        RecordReadReport read;
        try {
            read = in.forEachNotification([](std::span<const std::uint8_t>) {});
        } catch (const std::runtime_error& e) {
            // One file that is not a record file (or cannot be read) does not end the list.
            printStdout("%s\t%llu\t-\t-\t(%s)\n", f.stem().string().c_str(), static_cast<unsigned long long>(in.size()),
                        e.what());
            continue;
        }
        const double seconds = static_cast<double>(read.frames) * 0.06;
        // The file's time is when its last notification was written: the start is that minus
        // its length.
        struct stat st{};
        const std::string start =
            ::stat(f.c_str(), &st) == 0 ? localTime(st.st_mtime - static_cast<std::time_t>(seconds)) : "?";
        printStdout("%s\t%llu\t%.2f\t%s", f.stem().string().c_str(), static_cast<unsigned long long>(read.bytesRead), seconds,
            start.c_str());
        if (!read.clean()) printStdout("\t(%llu bytes not whole frames)", static_cast<unsigned long long>(read.skippedBytes));
        printStdout("\n");
    }
    if (files.empty()) printStdout("(none)\n");

    const ZQLastFileInfo info = readLastFileInfo(*platform.userDefaults, docs);
    printStdout("last record\t%s\n", info.filePath.empty() ? "(none)" : info.filePath.c_str());
    printStdout("start\t%" PRId64 " ms", info.recordStartTime);
    if (info.recordStartTime > 0) printStdout(" (%s)", localTime(static_cast<std::time_t>(info.recordStartTime / 1000)).c_str());
    printStdout("\tduration\t%" PRId64 " s\n", info.recordDuration);
    printStdout("heart rate\tmin %d\tavg %d\tmax %d\tsteps\t%d\n", info.minHR, info.avgHR, info.maxHR, info.totalStepNum);
}

Registration recordsReg([](CLI::App& app) {
    auto* cmd = app.add_subcommand("records", "List the record files and the last-record summary");
    cmd->callback([] { runRecords(); });
});

}  // namespace
}  // namespace zq::tool
