#pragma once
// HttpClient: the kit's way to talk to web services (the object store and the report service).
//
// A request is a method, a URL, headers and a body given either as text (a JSON POST) or as a
// file that is streamed from disk (an object PUT; the file is never read wholly into memory).
// Two ways to run one:
//   sendAndWait()  runs it on the calling thread and returns the outcome. Background work that
//                  already runs on the worker (the uploader's puts and reports) uses this.
//   send()         returns at once; the request is posted to the worker the client was made
//                  with (the platform's, Platform.h), and the completion is called there with
//                  the outcome. Requests sent this way run one after another, in sending order.
// The client starts no thread of its own.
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
// Threading: both operations are safe from any thread, also at once. A client is not copyable.
// Destroying it aborts the sent requests still running or waiting and completes them as not
// delivered ("the HTTP client was shut down") before it returns (a transfer in progress notices
// within about a second).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zqecg/platform/RunLoop.h"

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

    // Posts the request to the worker; done (may be empty) is called once, on the worker, also
    // when the request could not be delivered.
    virtual void send(HttpRequest request, Completion done) = 0;
    // Runs the request on the calling thread and returns its outcome; never throws. May be
    // called from a completion or from any call on the worker.
    virtual HttpResponse sendAndWait(HttpRequest request) = 0;
};

// The libcurl client, sending on worker. An empty worker: the installed Platform's.
std::shared_ptr<HttpClient> makeCurlHttpClient(std::shared_ptr<RunLoop> worker = nullptr);

}  // namespace zq
