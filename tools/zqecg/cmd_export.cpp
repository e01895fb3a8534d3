// zqecg export: a record file as EDF+ (ECG, accelerometer, gyroscope, events, motion states).
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "CheckedOutput.h"
#include "Command.h"
#include "InputFile.h"
#include "OptionChecks.h"
#include "zqecg/interop/edf/EdfExport.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/profile/UserModelProfile.h"

namespace zq::tool {
namespace {

struct ExportArgs {
    std::string input;
    std::string edf;
    std::string start;  // "YYYY-MM-DD HH:MM:SS", local time
};

// EDF+ dates run from 1985 to 2084.
constexpr int kFirstEdfYear = 1985, kLastEdfYear = 2084;

// A local time as written, or an error: no rolling over of impossible dates (2023-02-30, 25:00)
// and no times that a clock change skips.
std::time_t parseStart(const std::string& text) {
    const std::string usage = "--start must read YYYY-MM-DD HH:MM:SS, a real local time, not \"" + text + "\"";
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end || *end != '\0') throw UsageError(usage);
    if (tm.tm_year + 1900 < kFirstEdfYear || tm.tm_year + 1900 > kLastEdfYear)
        throw UsageError("--start: EDF+ dates run from 1985 to 2084, not \"" + text + "\"");
    const std::tm asWritten = tm;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) || tm.tm_year != asWritten.tm_year || tm.tm_mon != asWritten.tm_mon ||
        tm.tm_mday != asWritten.tm_mday || tm.tm_hour != asWritten.tm_hour || tm.tm_min != asWritten.tm_min ||
        tm.tm_sec != asWritten.tm_sec)
        throw UsageError(usage);
    return t;
}

void runExport(const ExportArgs& a) {
    interop::EdfExportOptions options;
    options.profile = profileTexts(ZqUserModel());  // the user model's default profile
    if (!a.start.empty()) options.startTime = parseStart(a.start);

    InputFile in(a.input);
    if (a.start.empty()) {
        // A record file ends when its last notification was written: start = end - duration.
        struct stat st{};
        if (stat(a.input.c_str(), &st) == 0)
            options.startTime = st.st_mtime - static_cast<std::time_t>(wholeSecondsOfFrames(in.size() / kDeviceFrameBytes));
        std::tm tm{};
        if (!localtime_r(&options.startTime, &tm) || tm.tm_year + 1900 < kFirstEdfYear ||
            tm.tm_year + 1900 > kLastEdfYear)
            throw std::runtime_error("the time of " + a.input +
                                     " gives a start outside EDF+'s dates (1985 to 2084): give --start");
    }
    const FileId inputs[] = {in.id()};
    auto out = CheckedOutput::forLibrary(a.edf, inputs);
    RecordFramePieces pieces(in);
    auto exported = interop::exportEdf([&pieces] { return pieces.next(); }, out.stagingPath(), options);
    if (!exported.ok()) {
        // An input without a single frame is what the reader says it is, not a failed write.
        if (pieces.report().frames == 0)
            throw std::runtime_error(a.input + ": not a record file: no whole frame in " +
                                     std::to_string(pieces.report().bytesRead) + " bytes");
        throw std::runtime_error("cannot write " + out.name() + ": " + exported.status().message());
    }
    const interop::EdfExportSummary& summary = *exported;
    out.commit();
    warnSkipped(a.input, pieces.report());
    std::fprintf(stderr, "zqecg: wrote %s: %lld s, %lld ECG samples, %lld motion samples, %lld annotations\n",
                 out.name().c_str(), static_cast<long long>(summary.dataRecords),
                 static_cast<long long>(summary.ecgSamples), static_cast<long long>(summary.motionSamples),
                 static_cast<long long>(summary.annotations));
}

Registration exportReg([](CommandLine& app) {
    auto a = std::make_shared<ExportArgs>();
    auto cmd = app.add_subcommand("export", "Export a record file as EDF+");
    addInputFile(cmd, a->input, "Record file (.bin)");
    cmd.add_option("-o,--output,--edf", a->edf, "EDF+ file to write (- for standard output)").required().type_name("FILE");
    cmd.add_option("--start", a->start,
                    "Start of the record, local time \"YYYY-MM-DD HH:MM:SS\", 1985 to 2084 "
                    "(default: the file's time minus its length)");
    cmd.callback([a] { runExport(*a); });
});

}  // namespace
}  // namespace zq::tool
