/*
 * Runs the libcurl client against a real HTTP server on the loopback address. The echo answer
 * joins method, X-Test header and body with blanks, so one string shows what reached the server.
 * The tests cover bodies from text and file, the response limit, failures, time-outs and shutdown.
 * Most use the platform's worker; the last one drives a manual loop, so it decides when sent
 * requests run.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/TestSupport.h"
#include "zqecg/platform/HttpClient.h"
#include "zqecg/platform/ManualRunLoop.h"

// The requests below name only the fields they set; the others keep their defaults on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zq {
namespace {

using namespace std::chrono_literals;

// A loopback server that echoes what it got and can hold a request until it stops.
struct EchoServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::promise<void> release;
    // Shared, so that several stalled handlers can wait for the one release.
    std::shared_future<void> released = release.get_future().share();

    EchoServer() {
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + " " + req.get_header_value("X-Test") + " " + req.body, "text/plain");
        };
        server.Post("/echo", echo);
        server.Put("/echo", echo);
        server.Get("/stall", [this](const httplib::Request&, httplib::Response&) { released.wait(); });
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(5000, 'x'), "text/plain"); });
        // Binding before the thread starts makes the port known to url() and lets the system
        // choose a free one.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~EchoServer() {
        // Must come before stop and join: a handler still waiting in /stall would keep the server
        // thread from ending.
        release.set_value();
        server.stop();
        thread.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(CurlHttpClient, SendsTextAndStreamedFileBodiesWithHeaders) {
    EchoServer echo;
    test::ScratchDir dir;
    auto client = makeCurlHttpClient();

    HttpRequest post{.method = "POST", .url = echo.url("/echo"), .headers = {{"X-Test", "a"}}, .body = "{\"k\":1}"};
    const HttpResponse r1 = client->sendAndWait(post);
    EXPECT_TRUE(r1.delivered) << r1.error;
    EXPECT_EQ(r1.status, 200);
    EXPECT_EQ(r1.body, "POST a {\"k\":1}");

    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the request measures its size.
    std::ofstream(dir / "body.bin", std::ios::binary) << std::string(300'000, 'z');
    HttpRequest put{.method = "PUT", .url = echo.url("/echo"), .headers = {{"X-Test", "b"}}, .bodyFile = dir / "body.bin"};
    const HttpResponse r2 = client->sendAndWait(put);
    EXPECT_EQ(r2.body, "PUT b " + std::string(300'000, 'z'));

    HttpRequest big{.method = "GET", .url = echo.url("/big"), .maxResponseBytes = 100};
    // The server sends 5000 bytes; the client keeps the first 100.
    EXPECT_EQ(client->sendAndWait(big).body.size(), 100u);
}

TEST(CurlHttpClient, FailuresAreNotDelivered) {
    auto client = makeCurlHttpClient();
    // The first two are refused by the scheme check before libcurl is used. The third passes it
    // and relies on nothing listening on port 9.
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "http://127.0.0.1:9/x"}) {
        const HttpResponse r = client->sendAndWait({.url = url});
        EXPECT_FALSE(r.delivered) << url;
        EXPECT_FALSE(r.error.empty()) << url;
    }
    // The file cannot be opened, so no connection is tried.
    const HttpResponse r = client->sendAndWait({.method = "PUT", .url = "http://127.0.0.1:9/x", .bodyFile = "/no/such/file"});
    EXPECT_FALSE(r.delivered);
}

TEST(CurlHttpClient, StalledRequestTimesOutAndShutdownCompletesTheRest) {
    EchoServer echo;
    auto client = makeCurlHttpClient();
    const auto t0 = std::chrono::steady_clock::now();
    // The connection succeeds but no answer comes, so the low-speed limit ends it after about a
    // second. retries is 0 by default, so there is no second attempt.
    const HttpResponse r = client->sendAndWait({.url = echo.url("/stall"), .idleTimeout = 1s});
    EXPECT_FALSE(r.delivered);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // Destroying the client while a request stalls and another waits: both complete at once.
    std::promise<HttpResponse> first, second;
    // The callbacks hold references to local promises; this works because destroying the client
    // completes both before it returns.
    client->send({.url = echo.url("/stall")}, [&](HttpResponse x) { first.set_value(std::move(x)); });
    client->send({.url = echo.url("/echo")}, [&](HttpResponse x) { second.set_value(std::move(x)); });
    // Gives the worker time to start the first request, so that one is running and one is waiting
    // at the reset.
    std::this_thread::sleep_for(200ms);
    const auto t1 = std::chrono::steady_clock::now();
    // The first ends through the progress callback, the second is taken from the queue without
    // being run.
    client.reset();
    EXPECT_FALSE(first.get_future().get().delivered);
    EXPECT_FALSE(second.get_future().get().delivered);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
}

// send() runs nothing itself: the request waits on the worker and is completed there, in
// sending order; sendAndWait runs on the caller meanwhile.
TEST(CurlHttpClient, SentRequestsRunOnTheWorker) {
    EchoServer echo;
    auto worker = std::make_shared<ManualRunLoop>();
    auto client = makeCurlHttpClient(worker);
    std::vector<std::string> bodies;
    bool onWorker = true;
    for (const char* tag : {"1", "2"})
        client->send({.method = "POST", .url = echo.url("/echo"), .headers = {{"X-Test", tag}}},
                     [&](HttpResponse r) {
                         // Checked inside the completion, where the loop thread is known; one
                         // wrong call keeps the flag false.
                         onWorker = onWorker && worker->isLoopThread();
                         bodies.push_back(r.body);
                     });
    // Without an X-Test header the echo has an empty middle part, hence the two blanks.
    EXPECT_EQ(client->sendAndWait({.method = "POST", .url = echo.url("/echo"), .body = "now"}).body, "POST  now");
    // The loop has not been run yet, so neither sent request may have completed.
    EXPECT_TRUE(bodies.empty());
    // Each send posts one call, so two requests make two calls.
    EXPECT_EQ(worker->runUntilIdle(), 2u);
    EXPECT_EQ(bodies, (std::vector<std::string>{"POST 1 ", "POST 2 "}));
    EXPECT_TRUE(onWorker);

    // Destroyed before the worker ran it: completed at once as not delivered.
    std::optional<HttpResponse> late;
    client->send({.url = echo.url("/echo")}, [&](HttpResponse r) { late = std::move(r); });
    // Nothing is running, so the destructor does not wait; it calls the completion on this thread,
    // and late is set when reset returns.
    client.reset();
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->delivered);
    EXPECT_EQ(late->error, "the HTTP client was shut down");
    worker->runUntilIdle();  // the call it posted finds nothing to do
}

}  // namespace
}  // namespace zq

#pragma GCC diagnostic pop
