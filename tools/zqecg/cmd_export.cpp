// zqecg export: a record file as EDF+ (ECG, accelerometer, gyroscope, events, motion states).
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "Command.h"
#include "zqecg/interop/EdfExport.h"
#include "zqecg/sdk/UserModelProfile.h"
#include "zqecg/sim/RecordFile.h"

namespace zq::tool {
namespace {

struct ExportArgs {
    std::string input;
    std::string edf;
    std::string start;  // "YYYY-MM-DD HH:MM:SS", local time
};

std::time_t parseStart(const std::string& text) {
    std::tm tm{};
    if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm))
        throw std::runtime_error("--start must read YYYY-MM-DD HH:MM:SS, not \"" + text + "\"");
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void runExport(const ExportArgs& a) {
    auto bytes = sim::readRecordFile(a.input);
    interop::EdfExportOptions options;
    options.profile = profileTexts(ZqUserModel());  // the user model's default profile
    if (!a.start.empty()) {
        options.startTime = parseStart(a.start);
    } else {
        // A record file ends when its last notification was written: start = end - duration.
        struct stat st{};
        if (stat(a.input.c_str(), &st) == 0)
            options.startTime = st.st_mtime - static_cast<std::time_t>(bytes.size() / 64 * 6 / 100);
    }
    auto summary = interop::exportEdf(bytes, a.edf, options);
    std::fprintf(stderr, "zqecg: wrote %s: %lld s, %lld ECG samples, %lld motion samples, %lld annotations\n",
                 a.edf.c_str(), static_cast<long long>(summary.dataRecords), static_cast<long long>(summary.ecgSamples),
                 static_cast<long long>(summary.motionSamples), static_cast<long long>(summary.annotations));
}

Registration reg([](CLI::App& app) {
    auto a = std::make_shared<ExportArgs>();
    auto* cmd = app.add_subcommand("export", "Export a record file as EDF+");
    cmd->add_option("file", a->input, "Record file (.bin)")->required()->check(CLI::ExistingFile);
    cmd->add_option("--edf", a->edf, "EDF+ file to write")->required();
    cmd->add_option("--start", a->start,
                    "Start of the record, local time \"YYYY-MM-DD HH:MM:SS\" (default: the file's time minus its length)");
    cmd->callback([a] { runExport(*a); });
});

}  // namespace
}  // namespace zq::tool
