// Local web services for the upload tests, on 127.0.0.1 at ephemeral ports: an object store
// that checks what an OSS client must send and keeps what it receives, and a report service
// that answers from a script. Each serves plain HTTP, or HTTPS with a TlsIdentity (LocalTls.h).
// Both start in their constructor and stop in their destructor, or by themselves once their
// time limit has passed, so a test that hangs leaves no server behind.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/LocalTls.h"

namespace zq::test {

// The base of a local server: listens on 127.0.0.1 at a port of the system's choice, over TLS
// with tls's key and certificate when given.
class LocalServer {
public:
    static constexpr std::chrono::seconds kTimeLimit{180};

    explicit LocalServer(const TlsIdentity* tls = nullptr)
        : tls_(tls != nullptr),
          server_(tls ? std::make_unique<httplib::SSLServer>(tls->certificate(), tls->key())
                      : std::make_unique<httplib::Server>()) {}
    virtual ~LocalServer() { stop(); }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

    void stop() {
        release();
        if (watchdog_.joinable()) watchdog_.join();
        if (thread_.joinable()) thread_.join();
    }

protected:
    void start() {
        if (!server_->is_valid()) throw std::runtime_error("the local server cannot start (TLS set-up?)");
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("the local server cannot bind to 127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Stops the server at stop() or at the time limit, whichever comes first.
        watchdog_ = std::thread([this] {
            {
                std::unique_lock lock(stallMutex_);
                stallCv_.wait_for(lock, kTimeLimit, [this] { return released_; });
            }
            release();
            server_->stop();
        });
    }
    // Holds a request until the server stops (a stalled service).
    void stall() {
        std::unique_lock lock(stallMutex_);
        stallCv_.wait(lock, [this] { return released_; });
    }

    const bool tls_;
    std::unique_ptr<httplib::Server> server_;

private:
    void release() {
        {
            std::lock_guard lock(stallMutex_);
            released_ = true;
        }
        stallCv_.notify_all();
    }

    int port_ = 0;
    std::thread thread_;
    std::thread watchdog_;
    std::mutex stallMutex_;
    std::condition_variable stallCv_;
    bool released_ = false;
};

inline std::string base64Of(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n))));
    return out;
}

// An OSS-like object store: path-style PUT /bucket/key. A put is stored only when its
// Authorization is the OSS header signature made with (id, secret), its Content-MD5 is that
// of the body and it carries "x-oss-meta-lastmodify"; otherwise 403 / 400. failNext(n) answers
// the next n puts with 500.
class LocalObjectStore : public LocalServer {
public:
    struct Object {
        std::string body;
        std::map<std::string, std::string> headers;  // names in lower case
    };

    LocalObjectStore(std::string id, std::string secret, const TlsIdentity* tls = nullptr)
        : LocalServer(tls), id_(std::move(id)), secret_(std::move(secret)) {
        server_->Put(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        });
        start();
    }
    ~LocalObjectStore() override { stop(); }

    void failNext(int n) {
        std::lock_guard lock(mutex_);
        failures_ = n;
    }
    std::map<std::string, Object> objects() const {
        std::lock_guard lock(mutex_);
        return objects_;
    }
    int puts() const {
        std::lock_guard lock(mutex_);
        return puts_;
    }
    std::vector<std::string> rejections() const {
        std::lock_guard lock(mutex_);
        return rejections_;
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        const std::string bucket = req.matches[1];
        const std::string key = req.matches[2];
        std::map<std::string, std::string> headers;
        for (const auto& [k, v] : req.headers) {
            std::string lk = k;
            for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            headers[lk] = v;
        }
        std::lock_guard lock(mutex_);
        ++puts_;
        if (failures_ > 0) {
            --failures_;
            res.status = 500;
            return;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(req.body.data(), req.body.size(), md, &n, EVP_md5(), nullptr);
        if (headers["content-md5"] != base64Of(md, n)) return reject(res, 400, "Content-MD5 does not match the body");
        if (!headers.count("x-oss-meta-lastmodify")) return reject(res, 400, "no x-oss-meta-lastmodify");
        std::string toSign = "PUT\n" + headers["content-md5"] + "\n" + headers["content-type"] + "\n" +
                             headers["date"] + "\n";
        for (const auto& [k, v] : headers)
            if (k.rfind("x-oss-", 0) == 0) toSign += k + ":" + v + "\n";
        toSign += "/" + bucket + "/" + key;
        HMAC(EVP_sha1(), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), md, &n);
        if (headers["authorization"] != "OSS " + id_ + ":" + base64Of(md, n))
            return reject(res, 403, "SignatureDoesNotMatch");
        objects_[bucket + "/" + key] = Object{req.body, headers};
        res.status = 200;
    }
    void reject(httplib::Response& res, int status, const std::string& why) {
        rejections_.push_back(why);
        res.status = status;
    }

    std::string id_, secret_;
    mutable std::mutex mutex_;
    std::map<std::string, Object> objects_;
    std::vector<std::string> rejections_;
    int failures_ = 0;
    int puts_ = 0;
};

// The report service: POST /zq/sdk/ecg_data. Each request takes the next scripted answer
// (then the default one, {"code":200} unless changed); kStall holds the request until the
// server stops. Keeps every received report with the times it arrived and was answered.
class LocalReportService : public LocalServer {
public:
    static constexpr int kStall = -1;
    struct Answer {
        int status = 200;
        std::string body = R"({"code":200})";
    };
    struct Received {
        nlohmann::json report;
        std::string body;  // as it came
        std::string contentType;
        std::chrono::steady_clock::time_point arrived, answered;
    };

    explicit LocalReportService(const TlsIdentity* tls = nullptr) : LocalServer(tls) {
        server_->Post("/zq/sdk/ecg_data", [this](const httplib::Request& req, httplib::Response& res) {
            Received r;
            r.arrived = std::chrono::steady_clock::now();
            r.report = nlohmann::json::parse(req.body, nullptr, false);
            r.body = req.body;
            r.contentType = req.get_header_value("Content-Type");
            Answer a;
            {
                std::lock_guard lock(mutex_);
                if (!script_.empty()) {
                    a = script_.front();
                    script_.pop_front();
                } else {
                    a = default_;
                }
            }
            if (a.status == kStall) {
                stall();
                return;
            }
            res.status = a.status;
            res.set_content(a.body, "application/json");
            r.answered = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(r));
            const auto answer = nlohmann::json::parse(a.body, nullptr, false);
            if (answer.is_object() && answer.contains("code") &&
                (answer["code"] == 200 || answer["code"] == "200"))
                accepted_.push_back(received_.back().report);
        });
        start();
    }
    ~LocalReportService() override { stop(); }

    void script(std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        script_.assign(answers.begin(), answers.end());
    }
    void setDefault(Answer a) {
        std::lock_guard lock(mutex_);
        default_ = std::move(a);
    }
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Reports answered with an accepting body.
    std::vector<nlohmann::json> accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    Answer default_;
    std::vector<Received> received_;
    std::vector<nlohmann::json> accepted_;
};

// A port on 127.0.0.1 where nothing listens.
inline int closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);  // never listened: connections are refused
    return ntohs(a.sin_port);
}

}  // namespace zq::test
