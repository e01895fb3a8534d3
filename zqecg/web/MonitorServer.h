#pragma once
// MonitorServer: the live monitor's server. HTTP and WebSocket on one port (Boost.Beast), on
// the kit's run loop (WebRunLoop), serving the embedded page, the API and the stream:
//
//   GET  /, /app.js, /app.css          the page
//   GET  /ws                           the stream (StreamMessages.h), one WebSocket per viewer
//   GET  /api/wearers                  the wearers with their link state and latest values
//   POST /api/wearers/ID/record        {"name": NAME} starts a recording through the facade
//   POST /api/wearers/ID/stop          ends it; answers the last-record summary
//   GET  /api/records                  the records of the documents directory
//   GET  /api/records/NAME/ecg?from=S&seconds=N   a stretch for playback (at most 60 s)
//   GET  /api/records/NAME/report.pdf  the printed report;  .../export.edf  the EDF+ export
//   GET  /api/stats                    viewers, drops, the latency the pages report; POST /api/stats/reset
//
// Security: on a loopback address without a token, requests must name the loopback server in
// their Host header (no DNS rebinding). With a token (required on any other address; one is
// generated when none is given) every request carries it, as ?token= or "Authorization:
// Bearer", compared in constant time. POSTs and WebSocket upgrades from a page of another
// origin are refused. No request runs a command; record names go through RecordLibrary's
// checks. Every answer carries a strict Content-Security-Policy. Requests are bounded (8 KiB of
// header, 4 KiB of body, 30 s to arrive), and so are the connections (maxClients) and what
// waits for one viewer (maxQueuedBytes: past it, the oldest ECG messages are dropped, so a slow
// viewer gets the latest data and costs bounded memory).
//
// Threading: everything on the run loop's thread; construct, start and shut down from there
// (or before the loop runs).
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/web/MonitoredWearer.h"
#include "zqecg/web/WebRunLoop.h"

namespace zq::web {

struct MonitorOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 8080;  // 0: any free port (see port())
    std::string token;           // empty: none on loopback, a generated one elsewhere
    std::size_t maxClients = 64;
    std::size_t maxQueuedBytes = 256 * 1024;
};

class MonitorServer {
public:
    // platform: documents and temporary directories, user defaults and clock for the records
    // and the wearers; its run loop must be loop.
    MonitorServer(WebRunLoop& loop, MonitorOptions options, const Platform& platform);
    ~MonitorServer();
    MonitorServer(const MonitorServer&) = delete;
    MonitorServer& operator=(const MonitorServer&) = delete;

    // A wearer on a central of its own (a client of the hub); it starts looking for its recorder
    // when the server starts.
    void addWearer(WearerOptions options, std::shared_ptr<BleCentral> central);
    // Binds and listens, starts the wearers; the reason when it cannot.
    std::optional<std::string> start();
    // Ends running recordings (through the facade, with their summaries), closes every
    // connection and stops listening. The loop then runs dry of the server's work.
    void shutdown();

    unsigned short port() const;
    const std::string& token() const;
    // The address to open, with the token when there is one.
    std::string url() const;
    nlohmann::json stats() const;
    const std::vector<std::shared_ptr<MonitoredWearer>>& wearers() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace zq::web
