#pragma once
// HttpClient: the kit's way to talk to web services (the object store and the report service).
//
// A request is a method, a URL, headers and a body given either as text (a JSON POST) or as a
// file that is streamed from disk (an object PUT; the file is never read wholly into memory).
// send() returns at once; the request runs on the client's worker thread, and the completion
// is called there with the outcome. sendAndWait() is the same, waiting for it (never call it
// from a completion: the worker would wait for itself).
//
// https is always verified (peer certificate and host name) and there is no way to switch that
// off; a request may name the certificate authorities it trusts instead of the system's (a
// private object store). Plain http is allowed for local and test services. Other schemes are
// refused.
//
// Failures never throw: a request that could not be delivered (refused connection, time-out,
// TLS failure, unreadable body file) completes with delivered == false and the reason in
// error; a delivered one carries the status and the body (cut at maxResponseBytes).
//
// Requests, headers and bodies are never logged by a client: they may carry keys, signatures
// and app identifiers.
//
// Threading: send() is safe from any thread. A client is not copyable; destroying it aborts
// the requests still running and completes them as not delivered.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zq {

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};                // sent when bodyFile is empty
    std::filesystem::path bodyFile{};  // streamed from disk when set
    // https: a PEM file of the certificate authorities trusted for this request, in place of
    // the system's. Empty: the system's. Verification stays on either way.
    std::filesystem::path caFile{};
    // No byte moving (connecting, sending or receiving) for this long ends the attempt.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // The whole attempt may take at most this long.
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(86'400)};
    // Further attempts after one that was not delivered or answered with a 5xx status.
    int retries = 0;
    std::size_t maxResponseBytes = 1 << 20;
};

struct HttpResponse {
    bool delivered = false;  // an HTTP answer arrived
    long status = 0;         // its status code
    std::string body;
    std::string error;       // why it was not delivered
};

class HttpClient {
public:
    using Completion = std::function<void(HttpResponse)>;

    HttpClient() = default;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    virtual ~HttpClient() = default;

    // Starts the request; done is called once, on the client's worker thread.
    virtual void send(HttpRequest request, Completion done) = 0;
    // Runs the request and returns its outcome. Not from a completion of this client.
    HttpResponse sendAndWait(HttpRequest request);
};

// The libcurl client: one worker thread, requests one after another.
std::shared_ptr<HttpClient> makeCurlHttpClient();

}  // namespace zq
