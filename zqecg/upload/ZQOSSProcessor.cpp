#include "zqecg/upload/ZQOSSProcessor.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/profile/ConFunc.h"
#include "zqecg/storage/ZqFileManager.h"
#include "zqecg/upload/RecordArchive.h"
#include "zqecg/upload/UploadLock.h"
#include "zqecg/upload/ZqEncryption.h"

namespace zq {
namespace {

std::string withoutBin(std::string name) {
    for (auto p = name.find(".bin"); p != std::string::npos; p = name.find(".bin")) name.erase(p, 4);
    return name;
}

// "code" formatted as text, as "%@" prints it: 200 and "200" alike.
std::string codeText(const nlohmann::json& code) {
    if (code.is_string()) return code.get<std::string>();
    if (code.is_number_integer()) return code.dump();
    if (code.is_number_float()) {
        const double d = code.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
        return code.dump();
    }
    if (code.is_boolean()) return code.get<bool>() ? "1" : "0";
    return code.dump();
}

// The summary is of this record when it names this record file (not merely a name that looks
// alike once ".bin" is taken out of both).
bool sameRecordFile(const std::string& summaryPath, const std::filesystem::path& record) {
    std::error_code ec;
    if (std::filesystem::equivalent(summaryPath, record, ec)) return true;
    return std::filesystem::path(summaryPath).lexically_normal() == record.lexically_normal();
}

void say(std::string* why, std::string text) {
    if (why && why->empty()) *why = std::move(text);
}

// How soon a put on the worker tries the home's lock again when another uploader holds it.
constexpr std::chrono::milliseconds kLockRetry{50};

Clock::TimePoint toSystem(std::filesystem::file_time_type t) {
    return std::chrono::time_point_cast<Clock::TimePoint::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

// The book-keeping of the calls posted to the worker. They hold it by a shared pointer, so a
// call that runs after the processor has gone finds stopping set and leaves the processor alone.
struct ZQOSSProcessor::Work {
    std::mutex mutex;
    std::condition_variable idle;
    int queued = 0;   // counted calls posted and not yet started
    int running = 0;  // calls in progress
    bool stopping = false;
};

ZQOSSProcessor::ZQOSSProcessor(Services services) : s_(std::move(services)), work_(std::make_shared<Work>()) {
    if (!s_.userDefaults || !s_.directories || !s_.clock || !s_.worker) {
        const Platform p = Platform::installed();
        if (!s_.userDefaults) s_.userDefaults = p.userDefaults;
        if (!s_.directories) s_.directories = p.directories;
        if (!s_.clock) s_.clock = p.clock;
        if (!s_.worker) s_.worker = p.worker;
    }
    if (!s_.http) s_.http = makeCurlHttpClient(s_.worker);
    initAliClient();
}

ZQOSSProcessor::~ZQOSSProcessor() {
    std::unique_lock lock(work_->mutex);
    work_->stopping = true;  // a call that has not started yet now leaves without running
    lock.unlock();
    s_.worker->cancelAll(this);
    s_.worker->cancelAll(backoffOwner());
    lock.lock();
    if (!s_.worker->isLoopThread()) {
        work_->idle.wait(lock, [this] { return work_->running == 0; });
    } else if (work_->running > 0) {
        log().error("upload: the uploader was destroyed from one of its own calls");
    }
}

void ZQOSSProcessor::schedule(std::chrono::milliseconds delay, const void* owner, bool counted, Task task) {
    auto work = work_;
    {
        std::lock_guard lock(work->mutex);
        if (work->stopping) return;
        if (counted) ++work->queued;
    }
    s_.worker->postAfter(delay, owner, [work, counted, task = std::move(task)] {
        {
            std::lock_guard lock(work->mutex);
            if (counted) --work->queued;
            if (work->stopping) {
                work->idle.notify_all();
                return;
            }
            ++work->running;
        }
        try {
            task();
        } catch (const std::exception& e) {
            log().error("upload: {}", e.what());
        }
        // What OpenSSL keeps for this thread (its error state) is let go after every call: the
        // worker of a shared uploader may never be joined, and OpenSSL frees it only when a
        // thread ends.
        OPENSSL_thread_stop();
        {
            std::lock_guard lock(work->mutex);
            --work->running;
        }
        work->idle.notify_all();
    });
}

std::shared_ptr<ZQOSSProcessor> ZQOSSProcessor::fileHelperShareInstance() {
    // Never destroyed: a put still running at exit must not hold up the end of the process.
    static auto* instance = new std::shared_ptr<ZQOSSProcessor>(std::make_shared<ZQOSSProcessor>());
    return *instance;
}

void ZQOSSProcessor::setSettings(std::optional<ZQUploadSettings> settings) {
    {
        std::lock_guard lock(mutex_);
        hostSettings_ = std::move(settings);
    }
    initAliClient();
    uploadHistoryList();
}

void ZQOSSProcessor::initAliClient() {
    std::optional<ZQUploadSettings> host;
    {
        std::lock_guard lock(mutex_);
        host = hostSettings_;
    }
    ZQUploadSettings settings = host ? *host : ZQUploadSettings::load(*s_.directories);
    std::optional<ZQOSSClient> c;
    std::string problem;
    if (!settings.complete()) {
        problem = "missing " + settings.missing();
    } else if (!settings.caFile.empty() && !std::filesystem::path(settings.caFile).is_absolute()) {
        problem = "the CA file must be an absolute path";
    } else if (auto e = parseOssEndpoint(settings.endpoint)) {
        if (!settings.serviceBaseURL.empty() && settings.serviceBaseURL.back() != '/') settings.serviceBaseURL += '/';
        c = ZQOSSClient{settings, *e};
    } else {
        problem = "the object-storage endpoint is not an http(s) URL";
    }
    std::lock_guard lock(mutex_);
    client_ = std::move(c);
    if (client_) {
        missingLogged_.clear();
        log().info("upload: {}", client_->settings.describe());
    } else if (problem != missingLogged_) {
        log().warn("upload: no upload settings ({}); finished records stay on disk and wait in the pending uploads",
                   problem);
        missingLogged_ = problem;
    }
}

std::optional<ZQOSSClient> ZQOSSProcessor::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

std::optional<ZQOSSClient> ZQOSSProcessor::clientOrSay() { return client(); }

void ZQOSSProcessor::setIdentityProvider(std::function<ZQUploadIdentity()> provider) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(provider);
}

void ZQOSSProcessor::setLastFileInfoProvider(std::function<std::optional<ZQLastFileInfo>()> provider) {
    std::lock_guard lock(mutex_);
    lastFileInfo_ = std::move(provider);
}

void ZQOSSProcessor::setRetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max) {
    std::lock_guard lock(mutex_);
    firstBackoff_ = first;
    maxBackoff_ = std::max(first, max);
    backoff_ = std::chrono::milliseconds(0);
}

std::string ZQOSSProcessor::md5ZipName(const std::string& userName, const std::string& fileName) const {
    // Decimal milliseconds at whole-second resolution, as getNowTimeTimestamp3 gives them.
    const std::string now = std::to_string(s_.clock->secondsSince1970() * 1000);
    return ZqEncryption::stringToMD5(userName + withoutBin(fileName) + now)->substr(0, 10);
}

nlohmann::json ZQOSSProcessor::buildReport(const std::string& archiveName, const ZQUploadIdentity& who,
                                           const std::optional<ZQLastFileInfo>& info) const {
    const ZQLastFileInfo i = info.value_or(ZQLastFileInfo{});
    return {{"fileName", archiveName},
            {"secureKey", who.appId},
            {"username", who.userName},
            {"startTime", i.recordStartTime},
            {"endTime", i.recordStartTime + i.recordDuration * 1000},
            {"minHr", i.minHR},
            {"maxHr", i.maxHR},
            {"avgHr", i.avgHR},
            {"stepNumber", i.totalStepNum}};
}

bool ZQOSSProcessor::accepted(const HttpResponse& r) {
    if (!r.delivered) return false;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return false;
    auto it = body.find("code");
    return it != body.end() && codeText(*it) == "200";
}

std::string ZQOSSProcessor::uniqueArchiveName(const std::string& userName, const std::string& recordName,
                                              const std::string& contentTag, int sequence) const {
    // The described text (user name + record name + now in ms), then the record's content MD5
    // and, only when that name was taken, a sequence number: ten hex digits as before, but one
    // record's name never equals another's.
    std::string text = userName + recordName + std::to_string(s_.clock->secondsSince1970() * 1000) + contentTag;
    if (sequence > 0) text += "#" + std::to_string(sequence);
    return ZqEncryption::stringToMD5(text)->substr(0, 10);
}

std::optional<PendingUpload> ZQOSSProcessor::prepare(const std::filesystem::path& filePath,
                                                     const std::string& keyName, std::string* why) {
    std::function<ZQUploadIdentity()> identity;
    std::function<std::optional<ZQLastFileInfo>()> lastFileInfo;
    {
        std::lock_guard lock(mutex_);
        identity = identity_;
        lastFileInfo = lastFileInfo_;
    }
    const ZQUploadIdentity who = identity ? identity() : ZQUploadIdentity{};
    const std::string recordName = withoutBin(keyName);

    // The summary belongs to this record only when it names this record file; the report is
    // built now.
    std::optional<ZQLastFileInfo> info =
        lastFileInfo ? lastFileInfo() : readLastFileInfo(*s_.userDefaults, s_.directories->documentsDirectory());
    if (info && !info->filePath.empty() && !sameRecordFile(info->filePath, filePath)) {
        log().warn("upload {}: the last-record summary is of another record; the report carries no figures",
                   recordName);
        info.reset();
    }

    PendingUpload u;
    u.recordName = recordName;
    u.recordPath = filePath.string();
    const auto content = ZqEncryption::md5OfFile(filePath);
    const std::string contentTag =
        content ? ZqEncryption::hex(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()))
                : std::string();
    const std::int64_t now = s_.clock->secondsSince1970();
    const auto reports = pending::reports(*s_.userDefaults);
    for (int sequence = 0;; ++sequence) {
        u.archiveName = uniqueArchiveName(who.userName, recordName, contentTag, sequence);
        const bool reported = std::any_of(reports.begin(), reports.end(),
                                          [&](const auto& r) { return r.first == u.archiveName; });
        if (reported || !pending::reserveArchiveName(*s_.userDefaults, u.archiveName, now)) continue;
        u.archivePath = (s_.directories->temporaryDirectory() / (u.archiveName + ".zip")).string();
        u.report = buildReport(u.archiveName, who, info);
        // In the list before anything is sent: a put that fails, or never ends, is retried.
        if (pending::reserveUpload(*s_.userDefaults, u)) break;
    }
    const LocalTime local = [this](std::filesystem::file_time_type t) { return s_.clock->toLocal(toSystem(t)); };
    if (const Status archived = writeRecordArchive(filePath, u.archivePath, u.archiveName, local); !archived.ok()) {
        log().error("upload {}: cannot write the archive ({}); it is made again when the upload is retried",
                    recordName, archived.message());
        say(why, "the archive could not be written in " + s_.directories->temporaryDirectory().string() + " (" +
                     archived.message() + ")");
    }
    return u;
}

void ZQOSSProcessor::uploadObjectAsyncWithFilePath(const std::filesystem::path& filePath, const std::string& keyName) {
    auto u = prepare(filePath, keyName, nullptr);
    if (!u) return;
    if (!client()) {
        log().warn("upload {}: skipped, no upload settings; the record stays in {} and waits in the pending uploads",
                   u->recordName, filePath.parent_path().string());
        return;
    }
    const std::string name = u->archiveName;
    schedule(std::chrono::milliseconds(0), this, true, [this, name] { putAndReport(name); });
}

void ZQOSSProcessor::putAndReport(const std::string& archiveName) {
    if (auto lock = lockHome(false)) {
        processUpload(archiveName, nullptr);
        return;
    }
    // Another uploader of this home is at work: the entry waits in its list, and this call comes
    // back instead of holding up the worker.
    schedule(kLockRetry, this, true, [this, archiveName] { putAndReport(archiveName); });
}

ZQOSSProcessor::Outcome ZQOSSProcessor::uploadRecordNow(const std::filesystem::path& filePath,
                                                        const std::string& keyName, std::string* why) {
    std::string problem;
    auto u = prepare(filePath, keyName, &problem);
    if (!u) {
        say(why, problem);
        return Outcome::UploadPending;
    }
    if (!client()) {
        say(why, "no upload settings");
        return Outcome::UploadPending;
    }
    const std::string name = u->archiveName;
    std::string sending;  // what went wrong in the put or the report: truer than the first try
    if (auto lock = lockHome(true)) processUpload(name, &sending);
    say(why, sending.empty() ? problem : sending);
    if (pending::upload(*s_.userDefaults, name)) return Outcome::UploadPending;
    for (const auto& [k, v] : pending::reports(*s_.userDefaults))
        if (k == name) return Outcome::ReportPending;
    return Outcome::Accepted;
}

void ZQOSSProcessor::upLoadToservice(const std::string& archiveName) {
    std::function<ZQUploadIdentity()> identity;
    std::function<std::optional<ZQLastFileInfo>()> lastFileInfo;
    {
        std::lock_guard lock(mutex_);
        identity = identity_;
        lastFileInfo = lastFileInfo_;
    }
    const auto info =
        lastFileInfo ? lastFileInfo() : readLastFileInfo(*s_.userDefaults, s_.directories->documentsDirectory());
    const nlohmann::json report = buildReport(archiveName, identity ? identity() : ZQUploadIdentity{}, info);
    schedule(std::chrono::milliseconds(0), this, true, [this, report] {
        if (!sendReport(report, nullptr)) pending::addReport(*s_.userDefaults, report);
    });
}

bool ZQOSSProcessor::sendReport(const nlohmann::json& report, std::string* why) {
    const auto c = client();
    const std::string name = report.value("fileName", std::string());
    if (!c) {
        log().info("zqfail: report {} not sent, no upload settings", name);
        say(why, "no upload settings");
        return false;
    }
    // The body is ConFunc's JSON text of the report. When that conversion fails (a text that is
    // not UTF-8), its failure text is no report: nothing is posted and the report stays pending.
    std::string body = ConFunc::convertJSONWithDic(report);
    if (body == ConFunc::kJsonConversionFailed) {
        log().error("zqfail: report {} not sent: {} (a text in it is not valid UTF-8)", name, body);
        say(why, "the report could not be made into JSON (" + body + ")");
        return false;
    }
    HttpRequest r;
    r.method = "POST";
    r.url = c->settings.reportURL();
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    r.idleTimeout = c->settings.requestTimeout;
    r.totalTimeout = c->settings.requestTimeout;  // a report is small: the whole exchange
    const HttpResponse answer = s_.http->sendAndWait(std::move(r));
    if (accepted(answer)) {
        log().info("zqsuccess: report {} accepted", name);
        return true;
    }
    if (!answer.delivered) {
        log().warn("zqfail: report {} not delivered ({})", name, answer.error);
        say(why, "the report service could not be reached (" + answer.error + ")");
    } else {
        log().warn("zqfail: report {} not accepted (HTTP {})", name, answer.status);
        say(why, "the report service did not accept the report (HTTP " + std::to_string(answer.status) + ")");
    }
    return false;
}

bool ZQOSSProcessor::putArchive(const ZQOSSClient& c, const PendingUpload& u, std::string* why) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(u.archivePath, ec)) {
        const LocalTime local = [this](std::filesystem::file_time_type t) { return s_.clock->toLocal(toSystem(t)); };
        if (!std::filesystem::is_regular_file(u.recordPath, ec)) return false;  // the caller says why
        if (const Status archived = writeRecordArchive(u.recordPath, u.archivePath, u.archiveName, local);
            !archived.ok()) {
            log().error("object failed: {}: cannot make the archive again ({}); the object store was not contacted",
                        u.archiveName, archived.message());
            say(why, "the archive could not be written in " + s_.directories->temporaryDirectory().string() + " (" +
                         archived.message() + "); the object store was not contacted");
            return false;
        }
        log().info("upload {}: archive made again from the record file", u.archiveName);
    }
    const auto md5 = ZqEncryption::md5OfFile(u.archivePath);
    if (!md5) {
        log().error("object failed: {}: cannot read the archive", u.archiveName);
        say(why, "the archive " + u.archivePath + " could not be read; the object store was not contacted");
        return false;
    }
    std::string lastModify;
    const auto mtime = std::filesystem::last_write_time(u.archivePath, ec);
    if (ec) log().error("无效的路径: {}", u.archivePath);
    else lastModify = s_.clock->format(toSystem(mtime), timefmt::kDateTime);

    OssPutObject put;
    put.bucket = c.settings.bucket;
    put.key = u.archiveName;
    put.contentMd5 = ZqEncryption::base64(std::string_view(reinterpret_cast<const char*>(md5->data()), md5->size()));
    put.contentType = "application/zip";
    put.date = httpDate(s_.clock->secondsSince1970());
    put.ossHeaders["x-oss-meta-lastmodify"] = lastModify;
    HttpRequest r = ossPutRequest(c.endpoint, c.settings.accessKeyId, c.settings.accessKeySecret, put, u.archivePath);
    r.idleTimeout = c.settings.requestTimeout;
    r.totalTimeout = c.settings.resourceTimeout;
    r.retries = c.settings.maxRetryCount;
    r.caFile = c.settings.caFile;
    const HttpResponse answer = s_.http->sendAndWait(std::move(r));
    if (answer.delivered && answer.status >= 200 && answer.status < 300) {
        log().info("object success! {} in bucket {}", u.archiveName, put.bucket);
        return true;
    }
    if (!answer.delivered) {
        log().warn("object failed: {} ({}); kept for a retry", u.archiveName, answer.error);
        say(why, "the object store could not be reached (" + answer.error + ")");
    } else {
        log().warn("object failed: {} (HTTP {}); kept for a retry", u.archiveName, answer.status);
        say(why, "the object store refused the archive (HTTP " + std::to_string(answer.status) + ")");
    }
    return false;
}

bool ZQOSSProcessor::processUpload(const std::string& archiveName, std::string* why) {
    // Read again, under the home's upload lock: another chain may have handled it meanwhile.
    auto u = pending::upload(*s_.userDefaults, archiveName);
    if (!u) return true;
    const auto c = client();
    if (!c) {
        say(why, "no upload settings");
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(u->archivePath, ec) && !std::filesystem::is_regular_file(u->recordPath, ec)) {
        // Neither the archive nor the record is there any more (removed by the host): there is
        // nothing left to send, and trying forever would hold up the chain.
        log().error("upload {}: neither its archive nor its record file {} exists any more; the upload is given up",
                    u->archiveName, u->recordPath);
        say(why, "neither the archive nor the record file exists any more; the upload is given up");
        pending::removeUpload(*s_.userDefaults, archiveName);
        return true;
    }
    if (!putArchive(*c, *u, why)) {
        ++u->attempts;
        pending::putUpload(*s_.userDefaults, *u);
        return false;
    }
    // Stored: the archive has done its work.
    std::filesystem::remove(u->archivePath, ec);
    // The report goes into its own list before the upload entry leaves, so a crash in between
    // repeats the work instead of losing it.
    const bool reported = sendReport(u->report, why);
    if (!reported) pending::addReport(*s_.userDefaults, u->report);
    pending::removeUpload(*s_.userDefaults, archiveName);
    return reported;
}

void ZQOSSProcessor::uploadHistoryList() {
    std::lock_guard lock(mutex_);
    if (chainQueued_) return;
    chainQueued_ = true;
    schedule(std::chrono::milliseconds(0), this, true, [this] {
        {
            std::lock_guard l(mutex_);
            chainQueued_ = false;
        }
        runChain(false, {});
    });
}

void ZQOSSProcessor::retryNow(std::function<void()> onWait) { runChain(true, onWait); }

std::optional<UploadLock> ZQOSSProcessor::lockHome(bool wait, const std::function<void()>& onWait) {
    const auto file = UploadLock::pathIn(s_.directories->preferencesDirectory());
    if (!wait) return UploadLock::tryAcquire(file);
    return UploadLock::acquire(
        file,
        [work = work_] {
            std::lock_guard lock(work->mutex);
            return work->stopping;
        },
        onWait);
}

void ZQOSSProcessor::runChain(bool wait, const std::function<void()>& onWait) {
    if (pending::uploads(*s_.userDefaults).empty() && pending::reports(*s_.userDefaults).empty()) return;
    if (!client()) {
        log().info("upload: {} pending uploads and {} pending reports wait for the upload settings",
                   pending::uploads(*s_.userDefaults).size(), pending::reports(*s_.userDefaults).size());
        return;
    }
    // One chain per home at a time; the lists are read once it is ours.
    auto homeLock = lockHome(wait, onWait);
    bool failed = !homeLock;
    if (!homeLock) {
        log().info("upload: another uploader of this home is working through the pending lists; retrying later");
    } else {
        const auto uploads = pending::uploads(*s_.userDefaults);
        const auto reports = pending::reports(*s_.userDefaults);
        for (const auto& u : uploads)
            if (!processUpload(u.archiveName, nullptr)) failed = true;
        // Each entry once per chain: reports refused just now by those uploads wait for the next.
        for (const auto& [name, report] : reports) {
            if (sendReport(report, nullptr)) pending::removeReport(*s_.userDefaults, name);
            else failed = true;
        }
    }
    homeLock.reset();
    // At most one chain is scheduled: the one after this chain's back-off, or none.
    std::lock_guard lock(mutex_);
    s_.worker->cancelAll(backoffOwner());
    if (!failed) {
        backoff_ = std::chrono::milliseconds(0);
        return;
    }
    backoff_ = backoff_.count() == 0 ? firstBackoff_ : std::min(maxBackoff_, backoff_ * 2);
    log().info("upload: retrying what is still pending in {} s", backoff_.count() / 1000.0);
    schedule(backoff_, backoffOwner(), false, [this] { uploadHistoryList(); });
}

void ZQOSSProcessor::waitUntilIdle() {
    if (s_.worker->isLoopThread()) {
        log().error("upload: waitUntilIdle called on the worker, which would wait for itself; not waiting");
        return;
    }
    std::unique_lock lock(work_->mutex);
    work_->idle.wait(lock, [this] { return work_->stopping || (work_->queued == 0 && work_->running == 0); });
}

void ZQReloadManager::uploadHistoryList() { ZQOSSProcessor::fileHelperShareInstance()->uploadHistoryList(); }

namespace upload {
void startPendingRetry() { ZQReloadManager::uploadHistoryList(); }

void useSharedUploader(ZqFileManager& files, std::function<ZQUploadIdentity()> identity) {
    auto shared = ZQOSSProcessor::fileHelperShareInstance();
    if (identity) shared->setIdentityProvider(std::move(identity));
    files.setUploader(shared);
}
}  // namespace upload

}  // namespace zq
