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
#include "zqecg/platform/Platform.h"
#include "zqecg/storage/RecordName.h"
#include "zqecg/upload/PendingLists.h"
#include "zqecg/upload/ZQOSSProcessor.h"

namespace zq::tool {
namespace {

namespace fs = std::filesystem;


std::unique_ptr<ZQOSSProcessor> makeProcessor(const std::string& user) {
    const Platform p = Platform::installed();
    auto up = std::make_unique<ZQOSSProcessor>(ZQOSSProcessor::Services{p.userDefaults, p.directories, p.clock, nullptr});
    // The app identifier comes from the environment only, so it never shows in a process list.
    const char* app = std::getenv("ZQ_APP_ID");
    up->setIdentityProvider([user, appId = std::string(app ? app : "")] { return ZQUploadIdentity{appId, user}; });
    return up;
}

void ensureDurable(const Platform& p) {
    if (!p.userDefaults->synchronize())
        throw std::runtime_error("the pending lists could not be written to the user defaults");
}

void listPending(const Platform& p) {
    const auto uploads = pending::uploads(*p.userDefaults);
    const auto reports = pending::reports(*p.userDefaults);
    printStdout("pending uploads\t%zu\n", uploads.size());
    for (const auto& u : uploads) {
        std::error_code ec;
        printStdout("  %s\trecord %s\tattempts %d\tarchive %s\n", u.archiveName.c_str(), u.recordPath.c_str(), u.attempts,
            fs::is_regular_file(u.archivePath, ec) ? "present" : "made again at the next retry");
    }
    printStdout("pending reports\t%zu\n", reports.size());
    for (const auto& [name, report] : reports) {
        const auto start = report.value("startTime", nlohmann::json(0));
        printStdout("  %s\tuser %s\tstart %s ms\n", name.c_str(), report.value("username", std::string()).c_str(),
            start.dump().c_str());
    }
}

void runUpload(const std::string& file, const std::string& user) {
    const fs::path path = fs::absolute(file);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error(file + ": no such record file");
    const std::string name = path.stem().string();
    if (auto why = recordNameProblem(name)) throw std::runtime_error(file + ": not a record name (" + *why + ")");
    const Platform p = Platform::installed();
    auto up = makeProcessor(user);
    const bool configured = up->client().has_value();
    const auto outcome = up->uploadRecordNow(path, name);
    ensureDurable(p);
    switch (outcome) {
        case ZQOSSProcessor::Outcome::Accepted:
            printStdout("%s: stored and reported; the service accepted it\n", file.c_str());
            break;
        case ZQOSSProcessor::Outcome::ReportPending:
            printStdout("%s: stored; the report was not accepted and is pending (zqecg pending --retry)\n", file.c_str());
            break;
        case ZQOSSProcessor::Outcome::UploadPending:
            printStdout(configured ? "%s: the object store did not take it; the upload is pending (zqecg pending --retry)\n"
                           : "%s: no upload settings; the upload is pending until they are set\n",
                file.c_str());
            break;
    }
}

void runPending(bool retry, const std::string& user) {
    const Platform p = Platform::installed();
    if (retry) {
        auto up = makeProcessor(user);
        if (!up->client()) throw std::runtime_error("no upload settings: nothing can be retried (see README)");
        up->uploadHistoryList();
        up->waitUntilIdle();
        ensureDurable(p);
    }
    listPending(p);
}

Registration uploadReg([](CLI::App& app) {
    auto* cmd = app.add_subcommand("upload", "Archive, put and report one record now");
    auto file = std::make_shared<std::string>();
    auto user = std::make_shared<std::string>();
    cmd->add_option("FILE", *file, "The record file (NAME.bin)")->required()->type_name("");
    cmd->add_option("--user", *user, "User name of the report (the app identifier is $ZQ_APP_ID)");
    cmd->callback([file, user] { runUpload(*file, *user); });
});

Registration pendingReg([](CLI::App& app) {
    auto* cmd = app.add_subcommand("pending", "List the pending uploads and reports");
    auto retry = std::make_shared<bool>(false);
    cmd->add_flag("--retry", *retry, "Run the retry chain now, then list what is left");
    cmd->callback([retry] { runPending(*retry, ""); });
});

}  // namespace
}  // namespace zq::tool
