// zqecg upload FILE.bin: archive, put and report one record now.
// zqecg pending [--retry]: the pending uploads and reports; --retry runs the retry chain now.
// Both use the kit's upload settings (settings file, environment) and its user defaults.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "CheckedOutput.h"
#include "Command.h"
#include "RecordUpload.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/storage/LastRecordSummary.h"
#include "zqecg/storage/RecordName.h"
#include "zqecg/upload/PendingLists.h"
#include "zqecg/upload/ZQOSSProcessor.h"

namespace zq::tool {
namespace {

namespace fs = std::filesystem;


// Uploads and reports one record, or lists the pending uploads and reports after an optional
// retry. Both commands work on the installed platform's user defaults and share the uploader from
// toolUploader. After an upload or a retry they call ensureDurable, which fails the command if the
// pending lists could not be saved, and only then print the result. For a record other than the
// last one, runUpload first gives the uploader figures taken from that record.
void ensureDurable(const Platform& p) {
    if (!p.userDefaults->synchronize())
        throw std::runtime_error("the pending lists could not be written to the user defaults");
}

void listPending(const Platform& p) {
    const auto uploads = pending::uploads(*p.userDefaults);
    const auto reports = pending::reports(*p.userDefaults);
    printStdout("pending uploads\t%zu\n", uploads.size());
    for (const auto& u : uploads) {
        // With an error code the test does not throw; an archive that cannot be examined counts as
        // absent.
        std::error_code ec;
        printStdout("  %s\trecord %s\tattempts %d\tarchive %s\n", u.archiveName.c_str(), u.recordPath.c_str(), u.attempts,
            fs::is_regular_file(u.archivePath, ec) ? "present" : "made again at the next retry");
    }
    printStdout("pending reports\t%zu\n", reports.size());
    for (const auto& [name, report] : reports) {
        // Kept as JSON and dumped, so the field prints whatever its type: a number as its digits,
        // a string in quotes, and 0 where the key is missing.
        const auto start = report.value("startTime", nlohmann::json(0));
        printStdout("  %s\tuser %s\tstart %s ms\n", name.c_str(), report.value("username", std::string()).c_str(),
            start.dump().c_str());
    }
}

// The summary is of this record file (not merely of one whose name looks alike).
bool isLastRecord(const Platform& p, const fs::path& path) {
    const ZQLastFileInfo last = readLastFileInfo(*p.userDefaults, p.directories->documentsDirectory());
    std::error_code ec;
    // Compares the files themselves, so another spelling of the path or a link to the file still
    // matches. A comparison that fails yields false, and the record then takes the path of one
    // that is not the last.
    return !last.filePath.empty() && last.recordStartTime > 0 && fs::equivalent(last.filePath, path, ec);
}

void runUpload(const std::string& file, const std::string& user) {
    // Made absolute so that the path given to the uploader does not depend on the working
    // directory.
    const fs::path path = fs::absolute(file);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error(file + ": no such record file");
    const std::string name = path.stem().string();
    // The name is the file name without its extension, so rec.bin is checked as rec. This happens
    // before the platform or the uploader is touched.
    if (const Status named = checkRecordName(name); !named.ok())
        throw std::runtime_error(file + ": not a record name (" + named.message() + ")");
    const Platform p = Platform::installed();
    const ZQUploadIdentity who = toolUploadIdentity(user);
    warnWithoutAppId(who);
    ZQOSSProcessor& up = toolUploader(who);
    if (!isLastRecord(p, path)) {
        // The last-record summary is of another record: its figures would be another's (or
        // zeros). The report takes them from this record.
        const ZQLastFileInfo figures = figuresFromRecord(path);
        std::fprintf(stderr,
                     "zqecg: %s is not the last record; its report takes the figures from the record itself "
                     "(%lld s, heart rate %d-%d, start from the file's modification time)\n",
                     file.c_str(), static_cast<long long>(figures.recordDuration), figures.minHR, figures.maxHR);
        // Must be set before the upload below. The function holds its own copy of the figures,
        // since the local ones end with this block while the uploader lives on.
        up.setLastFileInfoProvider([figures] { return std::optional<ZQLastFileInfo>(figures); });
    }
    // Tells the two reasons for a pending upload apart in the messages below: no settings, or an
    // attempt that did not succeed.
    const bool configured = up.client().has_value();
    std::string why;
    const auto outcome = up.uploadRecordNow(path, name, &why);
    // Comes before any outcome is printed, so that the user is told of a pending item only once
    // the lists are saved.
    ensureDurable(p);
    switch (outcome) {
        case ZQOSSProcessor::Outcome::Accepted:
            printStdout("%s: stored and reported; the service accepted it\n", file.c_str());
            break;
        case ZQOSSProcessor::Outcome::ReportPending:
            printStdout("%s: stored; the report is pending: %s (zqecg pending --retry)\n", file.c_str(), why.c_str());
            break;
        // Neither pending outcome throws; the command ends normally and the message says what is
        // left to do.
        case ZQOSSProcessor::Outcome::UploadPending:
            if (configured)
                printStdout("%s: not stored; the upload is pending: %s (zqecg pending --retry)\n", file.c_str(),
                            why.c_str());
            else
                printStdout("%s: no upload settings; the upload is pending until they are set\n", file.c_str());
            break;
    }
}

void runPending(bool retry, const std::string& user) {
    const Platform p = Platform::installed();
    // Without --retry no uploader is made, and the lists are only read.
    if (retry) {
        ZQOSSProcessor& up = toolUploader(toolUploadIdentity(user));
        // Missing settings end the command here, before the listing; plain pending still lists
        // without them.
        if (!up.client()) throw std::runtime_error("no upload settings: nothing can be retried (see README)");
        // One retry per home at a time: a second waits for the first.
        up.retryNow([] {
            std::fprintf(stderr, "zqecg: another upload or retry of this home is running; waiting for it to end\n");
        });
        ensureDurable(p);
    }
    // Reads the lists afresh, so after a retry it shows what is left.
    listPending(p);
}

Registration uploadReg([](CommandLine& app) {
    auto cmd = app.add_subcommand("upload", "Archive, put and report one record now");
    // The parser writes into these strings and the callback reads them later, so both outlive this
    // function through the captured pointers.
    auto file = std::make_shared<std::string>();
    auto user = std::make_shared<std::string>();
    cmd.add_option("FILE", *file, "The record file (NAME.bin)").required().type_name("");
    cmd.add_option("--user", *user, "User name of the report (the app identifier is $ZQ_APP_ID)");
    cmd.callback([file, user] { runUpload(*file, *user); });
});

Registration pendingReg([](CommandLine& app) {
    auto cmd = app.add_subcommand("pending", "List the pending uploads and reports");
    auto retry = std::make_shared<bool>(false);
    cmd.add_flag("--retry", *retry, "Run the retry chain now, then list what is left");
    // This command has no --user option, so the identity is built from an empty user name.
    cmd.callback([retry] { runPending(*retry, ""); });
});

}  // namespace
}  // namespace zq::tool
