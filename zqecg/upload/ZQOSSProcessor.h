#pragma once
// ZQOSSProcessor: the uploader of finished records. When a recording ends, the file manager
// hands it the record file (RecordUploader); the processor then
//
//   1. names the archive (uniqueArchiveName: md5ZipName's form, one name per record),
//      captures the record's report from the last-record summary of this record file as it
//      is at that moment (the next recording may replace the summary before
//      the upload completes), and writes the zip archive into the temporary directory before
//      it returns, streaming;
//   2. enters the record in the pending-upload list ("ZQUNUPLOADOBJECT") before anything is
//      sent, so a record whose put fails or never finishes (no network, the app is killed) is
//      put again by the retry, its archive re-created from the record file if it went;
//   3. on the worker: puts the archive into the object store (signed, Content-MD5,
//      "x-oss-meta-lastmodify"), deletes the archive once stored, posts the report and, when
//      the service does not accept it, keeps it in the pending reports ("ZQUNLOADFILE").
//
// So every finished record is either accepted by the service or in one of the pending lists.
//
// Archive names are unique per record (uniqueArchiveName). All work on the pending lists holds
// the home's upload lock (UploadLock.h), so two uploaders, in one process or in two, never put
// or report one entry twice.
//
// uploadHistoryList (ZQReloadManager) runs the retry chain on the worker: every pending upload
// is put again, then every pending report is posted again, one after another, each entry once
// per chain. When something fails (or another uploader holds the lists), what failed keeps its
// place and one later chain is scheduled on the worker with a growing back-off: the first
// retryBackoff (30 s), doubling after each chain that fails again up to maxRetryBackoff (one
// hour), and back to the first after a chain in which everything went through. The back-off is
// measured on the worker's time (virtual time on a ManualRunLoop) and lives in memory: the
// pending lists, not the back-off, survive a restart, and the next start's chain sends them.
// A chain is also started by setSettings and by every initialisation of the kit.
//
// Settings (ZQUploadSettings): those set through setSettings, else the settings file and the
// environment, read by initAliClient. Without complete settings nothing is sent: one log
// line says so and the record waits in the pending uploads.
//
// Secrets: the access key secret, the signature and the app identifier (the report's
// "secureKey") are never logged.
//
// Threading: every operation is safe from any thread. The processor starts no thread: its
// background work (the put and report of uploadObjectAsyncWithFilePath, the report of
// upLoadToservice, retry chains and the back-off between them) is posted to the worker
// (Services::worker, the platform's), where it runs one call at a time beside the other
// services' work. There nothing waits for the home's upload lock: a put that finds it held is
// posted again 50 ms later, a chain steps aside until the back-off has passed.
// uploadObjectAsyncWithFilePath archives on the calling thread; uploadRecordNow and retryNow
// do all their work on the calling thread (waiting for the lock) and return when it is done,
// so they work whether or not anyone drives the worker. Not copyable. Destroying the
// processor withdraws what it posted and waits for a call of its own that the worker is
// running; it must not be destroyed from such a call.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zqecg/platform/AppDirectories.h"
#include "zqecg/platform/Clock.h"
#include "zqecg/platform/HttpClient.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/platform/RunLoop.h"
#include "zqecg/storage/LastRecordSummary.h"
#include "zqecg/storage/RecordUploader.h"
#include "zqecg/upload/OssRequest.h"
#include "zqecg/upload/PendingLists.h"
#include "zqecg/upload/UploadLock.h"
#include "zqecg/upload/ZQUploadSettings.h"

namespace zq {

// Who the records belong to: ZqUserModel's appId and name.
struct ZQUploadIdentity {
    std::string appId;
    std::string userName;
};

// The object-storage client: settings and the parsed endpoint.
struct ZQOSSClient {
    ZQUploadSettings settings;
    OssEndpoint endpoint;
};

class ZQOSSProcessor final : public RecordUploader {
public:
    struct Services {
        std::shared_ptr<KeyValueStore> userDefaults;
        std::shared_ptr<AppDirectories> directories;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<HttpClient> http;
        std::shared_ptr<RunLoop> worker;  // a started run loop for the background work
    };
    // What became of one record (uploadRecordNow).
    enum class Outcome { Accepted, ReportPending, UploadPending };

    // Empty services take the installed Platform's (its worker too) and a libcurl client on the
    // worker. Calls initAliClient; posts nothing.
    explicit ZQOSSProcessor(Services services = {});
    ~ZQOSSProcessor() override;
    ZQOSSProcessor(const ZQOSSProcessor&) = delete;
    ZQOSSProcessor& operator=(const ZQOSSProcessor&) = delete;

    // The process's uploader, created on first use (thread-safe) from the installed Platform.
    static std::shared_ptr<ZQOSSProcessor> fileHelperShareInstance();

    // Settings from the host; they win over file and environment. nullopt: back to those.
    // Re-creates the client and starts a retry chain.
    void setSettings(std::optional<ZQUploadSettings> settings);
    // (Re)creates the client from the settings; without complete settings there is none
    // (logged once, naming what is missing).
    void initAliClient();
    // The client in use, if any.
    std::optional<ZQOSSClient> client() const;

    void setIdentityProvider(std::function<ZQUploadIdentity()> provider);
    // The summary a new record's report is built from (default: the stored last-record summary).
    void setLastFileInfoProvider(std::function<std::optional<ZQLastFileInfo>()> provider);
    // The back-off between failed chains: first, doubling up to max (at least first). Starts
    // the next failure from first again; a chain already scheduled keeps its time.
    void setRetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max);

    // The archive name: the first ten characters of MD5(userName + recordName + now in ms).
    std::string md5ZipName(const std::string& userName, const std::string& fileName) const;
    // The name a finished record is given: of the same form, from MD5(userName + recordName +
    // now in ms + the record's content MD5 in hex [+ "#" sequence when sequence > 0]). A new
    // record takes the first sequence whose name is not pending and was not handed out in the
    // last two days (pending::reserveArchiveName), so two records never share a name, not even
    // two of one name in one second.
    std::string uniqueArchiveName(const std::string& userName, const std::string& recordName,
                                  const std::string& contentTag, int sequence) const;

    // RecordUploader: archives the record now, then puts and reports it on the worker.
    void uploadObjectAsyncWithFilePath(const std::filesystem::path& filePath, const std::string& keyName) override;
    // Builds the report of archiveName from the current summary and posts it on the worker;
    // a refusal keeps it in the pending reports.
    void upLoadToservice(const std::string& archiveName);
    // Archive, put and report one record and wait for the outcome (the command-line tool).
    // why, when given, gets the first reason the record is still pending (the archive could
    // not be written, the store refused it, no settings, ...).
    Outcome uploadRecordNow(const std::filesystem::path& filePath, const std::string& keyName,
                            std::string* why = nullptr);

    // Posts a retry chain to the worker (one is queued at most). When another uploader of this
    // home (another process, or another processor here) holds the pending lists, this chain
    // steps aside and comes back after the back-off.
    void uploadHistoryList();
    // Runs a retry chain on the calling thread and returns when it is done; when another
    // uploader of this home holds the lists, waits for it (onWait is called once, first).
    // Schedules the back-off like a chain on the worker.
    void retryNow(std::function<void()> onWait = {});
    // Waits until the worker has no call of this processor queued or running (a chain
    // scheduled for later by the back-off does not count). Returns at once when called on the
    // worker's thread (logged: it would wait for itself). On a worker driven by hand (a
    // ManualRunLoop) drive the loop instead: this would wait for ever.
    void waitUntilIdle();

    // The report as the service gets it.
    nlohmann::json buildReport(const std::string& archiveName, const ZQUploadIdentity& who,
                               const std::optional<ZQLastFileInfo>& info) const;
    // True when the service's answer accepts a report: a JSON object whose "code", as text,
    // is "200".
    static bool accepted(const HttpResponse& response);

private:
    struct Work;
    using Task = std::function<void()>;
    // Posts task to the worker after delay with owner (this, or backoffOwner() for the
    // scheduled chain). counted: waitUntilIdle waits for it. Nothing once the processor stops.
    void schedule(std::chrono::milliseconds delay, const void* owner, bool counted, Task task);
    const void* backoffOwner() const { return &backoff_; }

    std::optional<PendingUpload> prepare(const std::filesystem::path& filePath, const std::string& keyName,
                                         std::string* why);
    // On the worker: the put and report of a new record, once the home's lock is free.
    void putAndReport(const std::string& archiveName);
    void runChain(bool wait, const std::function<void()>& onWait);
    // The home's upload lock (UploadLock.h); wait: until it is free or the processor stops.
    std::optional<UploadLock> lockHome(bool wait, const std::function<void()>& onWait = {});
    // Puts one pending upload and reports it, holding the home's lock. True when both went
    // through (or it was done). why (when given) gets the first reason it did not.
    bool processUpload(const std::string& archiveName, std::string* why);
    bool sendReport(const nlohmann::json& report, std::string* why);
    bool putArchive(const ZQOSSClient& c, const PendingUpload& u, std::string* why);
    std::optional<ZQOSSClient> clientOrSay();

    Services s_;
    std::shared_ptr<Work> work_;  // shared with the calls posted to the worker
    mutable std::mutex mutex_;
    std::optional<ZQUploadSettings> hostSettings_;
    std::optional<ZQOSSClient> client_;
    std::string missingLogged_;
    std::function<ZQUploadIdentity()> identity_;
    std::function<std::optional<ZQLastFileInfo>()> lastFileInfo_;
    std::chrono::milliseconds firstBackoff_{std::chrono::seconds(30)};
    std::chrono::milliseconds maxBackoff_{std::chrono::hours(1)};
    std::chrono::milliseconds backoff_{0};  // the last chain's delay; 0 after a success
    bool chainQueued_ = false;
};

// ZQReloadManager: the retry of pending uploads and reports on the shared uploader.
class ZQReloadManager {
public:
    ZQReloadManager() = delete;
    static void uploadHistoryList();
};

class ZqFileManager;

namespace upload {
// Starts the retry of pending uploads and reports on the shared uploader (the kit's
// initialisation calls this).
void startPendingRetry();
// Makes the shared uploader the one finished records of files go to, its reports labelled by
// identity (the facade passes ZqUserModel's appId and name).
void useSharedUploader(ZqFileManager& files, std::function<ZQUploadIdentity()> identity);
}  // namespace upload

}  // namespace zq
