// The libcurl HttpClient: sendAndWait runs a request on the calling thread; send queues it and
// posts its turn to the worker.
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "zqecg/platform/HttpClient.h"
#include "zqecg/platform/Platform.h"

namespace zq {

namespace {

// Used both for a transfer cut short and for a request that never started, so callers see one
// reason for a shutdown.
constexpr const char* kShutDown = "the HTTP client was shut down";

// Called from each client's constructor; call_once makes clients built at the same moment wait
// until libcurl is set up.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one attempt, reached by the libcurl callbacks through their user pointer. It lives on
// perform's stack and points into the response being built, so both must outlast the transfer.
struct Transfer {
    std::FILE* file = nullptr;
    std::string* body = nullptr;
    std::size_t maxBody = 0;
    bool bodyCut = false;
    const std::atomic<bool>* stopping = nullptr;
};

// Keeps what fits and drops the rest, yet reports the full count, since a smaller one makes
// libcurl fail the transfer. With a limit of 100, 60 bytes held and 70 arriving, 40 are appended
// and 70 returned.
std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    const std::size_t room = t->maxBody > t->body->size() ? t->maxBody - t->body->size() : 0;
    if (bytes > room) t->bodyCut = true;
    t->body->append(data, std::min(bytes, room));
    return bytes;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t got = std::fread(buffer, 1, size * n, t->file);
    // A plain 0 tells libcurl the body has ended, so a read error must abort instead of passing
    // for the end of the file.
    if (got == 0 && std::ferror(t->file)) return CURL_READFUNC_ABORT;
    return got;
}

// A non-zero result makes libcurl abort the transfer. It is also called while no data moves, which
// is how a stalled request notices the shutdown.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stopping->load() ? 1 : 0;
}

// Makes one attempt with a fresh handle. Past the early returns, every path reaches the cleanup at
// the end, also when the body file cannot be read.
HttpResponse perform(const HttpRequest& req, const std::atomic<bool>& stopping) {
    HttpResponse r;
    const bool https = req.url.rfind("https://", 0) == 0;
    if (!https && req.url.rfind("http://", 0) != 0) {
        r.error = "only http and https URLs are used";
        return r;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        r.error = "libcurl could not start a transfer";
        return r;
    }
    Transfer t;
    t.body = &r.body;
    t.maxBody = req.maxResponseBytes;
    t.stopping = &stopping;
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect is not followed: the 3xx answer comes back as delivered, with its own status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Verification is never switched off, whatever the request says.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.caFile.empty()) {
        // Only these authorities: the bundle and the hashed directory both give way.
        curl_easy_setopt(curl, CURLOPT_CAINFO, req.caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // Transfers run on worker and caller threads, so libcurl must not use signals for its
    // time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // The low-speed time is in whole seconds, so the idle time is rounded up and kept at 1 or
    // more: 1500 ms gives 2, and 0 gives 1.
    const long idleSeconds = std::max<long>(1, static_cast<long>((req.idleTimeout.count() + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.idleTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.totalTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this line onProgress would not run and a shutdown
    // could not stop a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    bool ok = true;
    if (!req.bodyFile.empty()) {
        t.file = std::fopen(req.bodyFile.c_str(), "rb");
        // The error_code form reports a missing file without throwing.
        std::error_code ec;
        const auto size = std::filesystem::file_size(req.bodyFile, ec);
        if (!t.file || ec) {
            r.error = "cannot read the body file " + req.bodyFile.string();
            ok = false;
        } else {
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(curl, CURLOPT_READDATA, &t);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        }
    } else if (req.method != "GET") {
        // libcurl does not copy this body, so req must stay unchanged until the transfer ends. The
        // explicit size lets a body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    if (req.method != "GET" && req.method != "POST" && !(req.method == "PUT" && !req.bodyFile.empty()))
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    for (const auto& [name, value] : req.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // The list is not copied either and is freed after the transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    if (ok) {
        const CURLcode rc = curl_easy_perform(curl);
        // An HTTP error status such as 404 is still CURLE_OK here, so it counts as delivered.
        if (rc == CURLE_OK) {
            r.delivered = true;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        } else {
            r.error = stopping ? std::string(kShutDown)
                         : std::string(curl_easy_strerror(rc)) + (errorText[0] ? std::string(": ") + errorText : "");
            // Part of a body may have arrived before the failure; it is not handed on.
            r.body.clear();
        }
    }
    if (t.file) std::fclose(t.file);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

// With retries at 2 there are up to three attempts, one straight after the other, and the last
// outcome is returned. A delivered status below 500 ends the loop at once, as does a shutdown. The
// time limits apply to each attempt separately.
HttpResponse performWithRetries(const HttpRequest& req, const std::atomic<bool>& stopping) {
    HttpResponse r;
    for (int attempt = 0;; ++attempt) {
        r = perform(req, stopping);
        const bool retryable = !r.delivered || r.status >= 500;
        if (!retryable || attempt >= req.retries || stopping) return r;
    }
}

HttpResponse shutDown() {
    HttpResponse r;
    r.error = kShutDown;
    return r;
}

// What the client and the calls it posted to the worker share: the calls may run after the
// client is gone, and then find it stopping.
struct SentRequests {
    // Guards queue and running. stopping is atomic because transfers read it without the lock, but
    // it is set under the lock so that no request can join the queue after it has been emptied.
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::pair<HttpRequest, HttpClient::Completion>> queue;
    std::atomic<bool> stopping{false};
    int running = 0;  // requests taken from the queue whose completion has not returned
};

// One call on the worker: runs the oldest sent request.
void runNextSent(SentRequests& s) {
    std::pair<HttpRequest, HttpClient::Completion> job;
    {
        std::lock_guard lock(s.mutex);
        // One call is posted per queued request, but the destructor may have emptied the queue
        // before this call's turn.
        if (s.stopping || s.queue.empty()) return;
        job = std::move(s.queue.front());
        s.queue.pop_front();
        ++s.running;
    }
    // A destructor does the counting down, so it happens after the completion has returned and
    // also if it throws. Otherwise the client's destructor could wait for ever.
    struct Done {
        SentRequests& s;
        ~Done() {
            {
                std::lock_guard lock(s.mutex);
                --s.running;
            }
            s.idle.notify_all();
        }
    } done{s};
    HttpResponse r = performWithRetries(job.first, s.stopping);
    if (job.second) job.second(std::move(r));
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(std::shared_ptr<RunLoop> worker)
        : worker_(std::move(worker)), sent_(std::make_shared<SentRequests>()) {
        globalInit();
    }
    // Stops new work first, takes over the waiting requests, then waits for the running one.
    // Waiting on the worker's own thread would deadlock when a completion destroys the client,
    // because running cannot fall until that completion returns.
    ~CurlHttpClient() override {
        std::deque<std::pair<HttpRequest, Completion>> waiting;
        {
            std::unique_lock lock(sent_->mutex);
            sent_->stopping = true;  // a transfer in progress aborts at its next progress call
            waiting.swap(sent_->queue);
            // On the worker's own thread nothing of ours can be running but the call we are in.
            if (!worker_->isLoopThread()) sent_->idle.wait(lock, [this] { return sent_->running == 0; });
        }
        // Called after the lock is released, on the destroying thread, in sending order.
        for (auto& [request, done] : waiting)
            if (done) done(shutDown());
    }

    void send(HttpRequest request, Completion done) override {
        std::unique_lock lock(sent_->mutex);
        if (sent_->stopping) {
            // Unlocked before the completion runs, because a completion that calls send again
            // would lock the same mutex.
            lock.unlock();
            if (done) done(shutDown());
            return;
        }
        sent_->queue.emplace_back(std::move(request), std::move(done));
        lock.unlock();
        // The call holds the shared state and not the client, so it can run after the client is
        // gone.
        worker_->post([sent = sent_] { runNextSent(*sent); });
    }

    HttpResponse sendAndWait(HttpRequest request) override { return performWithRetries(request, sent_->stopping); }

private:
    std::shared_ptr<RunLoop> worker_;
    std::shared_ptr<SentRequests> sent_;
};

}  // namespace

std::shared_ptr<HttpClient> makeCurlHttpClient(std::shared_ptr<RunLoop> worker) {
    // The platform's worker is looked up when the client is made, so that client keeps it from
    // then on.
    if (!worker) worker = Platform::installed().worker;
    return std::make_shared<CurlHttpClient>(std::move(worker));
}

}  // namespace zq
