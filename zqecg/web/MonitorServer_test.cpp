// The monitor's server on loopback with simulated wearers in real time: its routes, the stream,
// the bounds, the token and the record names that requests bring.
#include "zqecg/web/MonitorServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/TestSupport.h"
#include "zqecg/link/BleCentralHub.h"
#include "zqecg/link/sim/SimulatedCentral.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/platform/Screen.h"
#include "zqecg/sim/RecordFile.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace zq::web {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A monitor with simulated wearers, its loop on a thread of its own; it ends by itself.
class MonitorRig {
public:
    using RecorderSetup = std::function<void(linksim::VirtualRecorderOptions&)>;
    using WearerSetup = std::function<void(WearerOptions&)>;
    // Everything up to the last statement runs on the constructing thread before the loop does,
    // which is one of the two times the server may be built and started. A throw on the way leaves
    // no thread to join.
    explicit MonitorRig(MonitorOptions options = {}, int wearers = 2, RecorderSetup firstRecorder = {},
                        WearerSetup firstWearer = {}) {
        // The rig overrides whatever address and port the caller gave. Port 0 takes a free one, so
        // rigs running side by side do not collide.
        options.address = "127.0.0.1";
        options.port = 0;
        loop_ = std::make_shared<WebRunLoop>();
        platform_.runLoop = loop_;
        platform_.clock = std::make_shared<SystemClock>();
        platform_.userDefaults = std::make_shared<MemoryKeyValueStore>();
        platform_.directories = std::make_shared<AppDirectories>(
            AppDirectoriesOptions{"zqecg", dir_ / "Documents", dir_ / "tmp", dir_ / "Preferences"});
        platform_.screen = std::make_shared<FixedScreen>();
        std::filesystem::create_directories(dir_ / "Documents");
        central_ = std::make_shared<linksim::SimulatedCentral>(loop_);
        hub_ = BleCentralHub::create(central_, loop_);
        server_ = std::make_unique<MonitorServer>(*loop_, options, platform_);
        for (int k = 1; k <= wearers; ++k) {
            linksim::VirtualRecorderOptions r;
            // One digit is appended, so the identifier keeps its form for up to nine wearers:
            // wearer 2 gets the ending 01:02.
            r.identifier = "00:5A:51:00:01:0" + std::to_string(k);
            r.session.motion.segments = {{sim::MotionActivity::Stand, 600}};
            // A seed of its own keeps the wearers' simulated motion from being the same.
            r.session.motion.seed = static_cast<std::uint64_t>(k);
            // The hooks run after the defaults are filled in and before the options are handed
            // over, so a test can change any of them. They touch wearer 1 alone; the others stay
            // as a plain comparison.
            if (k == 1 && firstRecorder) firstRecorder(r);
            central_->addRecorder(r);
            WearerOptions w{"w" + std::to_string(k), "Wearer " + std::to_string(k), r.identifier};
            if (k == 1 && firstWearer) firstWearer(w);
            server_->addWearer(w, hub_->makeCentral());
        }
        // start() returns the reason for a failure and an empty optional on success, so a value
        // here means the server is not listening.
        if (auto why = server_->start()) throw std::runtime_error(*why);
        // Copied before the loop's thread exists, so that port() and host() can be called from the
        // test's thread without touching the server.
        port_ = server_->port();
        // A bound on every test's server: it stops after two minutes whatever happens.
        loop_->postAfter(std::chrono::minutes(2), this, [this] { loop_->stop(); });
        // Started last: from here on the server belongs to the loop's thread, and the test talks
        // to it through sockets.
        thread_ = std::thread([this] { loop_->run(); });
    }
    // The order matters: shut down on the loop's thread, stop the loop, join, and only then
    // destroy the objects. Resetting the server before the join would pull it from under handlers
    // that still run.
    ~MonitorRig() {
        loop_->post([this] { server_->shutdown(); });
        // The stop comes 200 ms after the shutdown is queued, which leaves the loop time to finish
        // closing connections and recordings.
        loop_->postAfter(std::chrono::milliseconds(200), nullptr, [this] { loop_->stop(); });
        thread_.join();
        server_.reset();
        hub_.reset();
        central_.reset();
        // Nothing left waiting in the loop may keep the loop (and with it everything) alive.
        const std::weak_ptr<WebRunLoop> loop = loop_;
        // The platform holds a reference to the loop too. It has to go before the check below,
        // which would otherwise fail because of the rig itself.
        platform_ = Platform{};
        loop_.reset();
        EXPECT_TRUE(loop.expired()) << "the monitor and its loop keep each other alive";
    }

    unsigned short port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string token() const { return server_->token(); }

private:
    // Declared first and so destroyed last: the directory outlives the members whose paths point
    // into it.
    test::ScratchDir dir_;
    std::shared_ptr<WebRunLoop> loop_;
    Platform platform_;
    std::shared_ptr<linksim::SimulatedCentral> central_;
    std::shared_ptr<BleCentralHub> hub_;
    std::unique_ptr<MonitorServer> server_;
    unsigned short port_ = 0;
    std::thread thread_;
};

// A plain copy of an answer. The map compares names by exact case, so tests look up headers as the
// server spells them, and a repeated header keeps its last value.
struct Reply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

// One blocking exchange on a connection of its own, which closes on return, so consecutive calls
// do not add up against maxClients. A failing connect or write throws; a failing read comes back
// as status 0.
Reply request(unsigned short port, http::verb method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(method, target, 11);
    // Host is set first and set() replaces, so a caller's "Host" entry below overrides it. The
    // tests of foreign hosts depend on this order.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    // Works out the Content-Length from the body and must therefore come after the body is set. A
    // POST with an empty body gets a length of 0.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raised above Beast's default limit for a response, so that a large download is not cut off
    // by the client.
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    // The overload with an error code, because a connection closed without an answer is a result
    // to report here, not an exception.
    http::read(stream, buffer, parser, ec);
    Reply r;
    if (ec) return r;  // status 0: the connection ended without an answer
    r.status = static_cast<int>(parser.get().result_int());
    r.body = parser.get().body();
    for (const auto& f : parser.get()) r.headers[std::string(f.name_string())] = std::string(f.value());
    return r;
}

Reply get(unsigned short port, const std::string& target, std::map<std::string, std::string> headers = {}) {
    return request(port, http::verb::get, target, "", std::move(headers));
}

// Sends no token, so it suits rigs without one. An empty body, as after a lost connection, makes
// parse() throw.
nlohmann::json wearersOf(unsigned short port) { return nlohmann::json::parse(get(port, "/api/wearers").body); }

// Waits until every wearer is connected and has streamed for a while.
void awaitStreaming(unsigned short port, std::int64_t samples = 400) {
    // At most 200 polls with 100 ms between them, so the wait gives up after a little over 20 s.
    for (int i = 0; i < 200; ++i) {
        const auto w = wearersOf(port);
        // An empty list is not ready; without this start value the loop below would pass it,
        // having nothing to check.
        bool ready = !w.empty();
        // At 200 samples a second the default of 400 means 2 s of signal from each wearer. One
        // wearer that lags or is not connected holds back the whole result.
        for (const auto& x : w) ready = ready && x["link"] == "connected" && x["samples"].get<std::int64_t>() >= samples;
        if (ready) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // FAIL() returns from this function only. The test is marked failed but goes on in its caller.
    FAIL() << "the wearers did not stream";
}

using WsStream = websocket::stream<beast::tcp_stream>;

// Opens a viewer with blocking calls, so io is never run, but it must outlive the returned stream.
// A refused upgrade makes handshake() throw, which the origin and token tests use as their signal.
std::unique_ptr<WsStream> openViewer(boost::asio::io_context& io, const MonitorRig& rig, const std::string& target = "/ws",
                                     const std::string& origin = "") {
    auto ws = std::make_unique<WsStream>(io);
    beast::get_lowest_layer(*ws).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), rig.port()));
    // Must be set before the handshake, whose request it alters. The origin is captured by value
    // because the stream keeps the function. An empty one leaves the header out, as a client that
    // is not a browser does.
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws->handshake(rig.host(), target);
    return ws;
}

// Blocks until a whole message is there and throws when the connection ends. A caller's deadline
// is therefore looked at between messages, not during the wait.
nlohmann::json readMessage(WsStream& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return nlohmann::json::parse(beast::buffers_to_string(b.data()));
}

TEST(MonitorServer, RoutesAnswerWithTheirStatusTypeAndPolicy) {
    MonitorRig rig;
    struct Case {
        http::verb method;
        std::string target;
        int status;
        std::string type;  // prefix of the Content-Type
        std::string contains;
    };
    // Besides the good routes: an unknown path is 404, a known path with the wrong method 405, an
    // unknown wearer 404 (the rig has w1 and w2), and the stream's path without an upgrade 400.
    const Case cases[] = {
        {http::verb::get, "/", 200, "text/html", "<canvas"},
        {http::verb::get, "/app.js", 200, "text/javascript", "WebSocket"},
        {http::verb::get, "/app.css", 200, "text/css", ".wearer"},
        {http::verb::get, "/api/wearers", 200, "application/json", "\"Wearer 2\""},
        {http::verb::get, "/api/records", 200, "application/json", "[]"},
        {http::verb::get, "/api/stats", 200, "application/json", "latencyMs"},
        {http::verb::get, "/nothing", 404, "application/json", "error"},
        {http::verb::get, "/api/wearers/w1/record", 405, "application/json", "POST only"},
        {http::verb::post, "/api/records", 405, "application/json", "GET only"},
        {http::verb::post, "/app.js", 405, "application/json", "GET only"},
        {http::verb::post, "/api/wearers/w9/record", 404, "application/json", "no such wearer"},
        {http::verb::get, "/ws", 400, "application/json", "WebSocket upgrade"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Reply r = request(rig.port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        // operator[] yields an empty string for a missing header, so its absence fails the
        // comparison with a readable message. It is also why the reply is not const.
        EXPECT_TRUE(r.headers["Content-Type"].starts_with(c.type)) << r.headers["Content-Type"];
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
        // The policy is checked on the error answers as well as on the pages, since each row of
        // the table passes through here.
        EXPECT_NE(r.headers["Content-Security-Policy"].find("default-src 'none'"), std::string::npos);
        EXPECT_EQ(r.headers["Content-Security-Policy"].find("unsafe"), std::string::npos);
        EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
    }
}

TEST(MonitorServer, StreamsHelloStateAndContiguousEcgPerWearerAndTakesDrawnReports) {
    MonitorRig rig;
    // Twelve samples are one ECG message: enough to know that both wearers are connected before
    // the viewer joins.
    awaitStreaming(rig.port(), 12);
    boost::asio::io_context io;
    auto ws = openViewer(io, rig);
    const auto hello = readMessage(*ws);
    ASSERT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["protocol"], 1);
    EXPECT_EQ(hello["sampleRate"], 200);
    ASSERT_EQ(hello["wearers"].size(), 2u);
    // The list keeps the order in which the wearers were added, so index 1 is w2.
    EXPECT_EQ(hello["wearers"][1]["id"], "w2");

    // First what a joining viewer needs to show each wearer (link, values, recording), then the stream.
    std::map<std::string, std::set<std::string>> stateOf;
    // Two wearers with three state messages each make six. Sets leave the order open, but a
    // repeated type or an early ECG message among the six would leave one of the sets wrong.
    for (int i = 0; i < 6; ++i) {
        const auto m = readMessage(*ws);
        stateOf[m["w"]].insert(m["type"]);
    }
    for (const std::string w : {"w1", "w2"}) {
        EXPECT_EQ(stateOf[w], (std::set<std::string>{"link", "values", "recording"})) << w;
    }

    // For each wearer, the sample index its next ECG message must start at, and how many such
    // messages have come.
    std::map<std::string, std::int64_t> next;
    std::map<std::string, int> ecg;
    std::set<std::string> types;
    std::int64_t lastT = 0;
    // 130 messages of 12 samples are 1560 samples, or 7.8 s at 200 a second. Both wearers have to
    // get there, so the faster one may go past it.
    while (ecg["w1"] < 130 || ecg["w2"] < 130) {  // 8 s: past the pipeline's start gate
        const auto m = readMessage(*ws);
        // Noted before the filter below, so that the other message types seen on the way can be
        // checked after the loop.
        types.insert(m["type"]);
        if (m["type"] != "ecg") continue;
        const std::string w = m["w"];
        ASSERT_EQ(m["s"].size(), 12u);
        const std::int64_t t = m["t"];
        // The viewer joins a running stream, so a wearer's first message sets the starting point
        // and is not compared.
        if (next.count(w)) {
            EXPECT_EQ(t, next[w]) << "a gap in " << w << "'s samples";
        }
        // t is the index of the message's first sample: after one at 24 the next must start at 36.
        next[w] = t + 12;
        ++ecg[w];
        lastT = t;
        // Every tenth message of w1 is reported as drawn up to its last sample, t + 11. By the end
        // of the loop that makes at least 13 reports.
        if (w == "w1" && ecg[w] % 10 == 0)
            ws->write(boost::asio::buffer(nlohmann::json{{"type", "drawn"}, {"w", "w1"}, {"t", t + 11}, {"fps", 60}}.dump()));
    }
    EXPECT_TRUE(types.count("values"));
    EXPECT_TRUE(types.count("beat"));
    ws->write(boost::asio::buffer(std::string("not json")));  // ignored
    ws->write(boost::asio::buffer(nlohmann::json{{"type", "drawn"}, {"w", "w1"}, {"t", lastT}}.dump()));
    // Nothing acknowledges a report, so the server gets a moment to read them before the
    // statistics are fetched.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stats = nlohmann::json::parse(get(rig.port(), "/api/stats").body);
    // The request for the statistics is a connection too, but it does not count as a viewer.
    EXPECT_EQ(stats["viewers"], 1);
    // Well below the 13 or more reports sent, so the check does not hang on the exact number taken
    // in.
    EXPECT_GE(stats["latencyMs"]["count"].get<int>(), 5);
    EXPECT_LT(stats["latencyMs"]["p50"].get<double>(), 1000);
    EXPECT_EQ(stats["droppedMessages"], 0);
}

// Asked for, the clinical layer's classes and the AF state join the stream of that wearer only.
TEST(MonitorServer, ClinicalClassesAndTheAfStateComeOnlyWhenAsked) {
    // Only wearer 1 gets the extra beats and the two layers. Wearer 2 runs with the defaults and
    // shows that nothing leaks into its stream.
    MonitorRig rig({}, 2, [](linksim::VirtualRecorderOptions& r) { r.session.pvcProbability = 0.15; },
                   [](WearerOptions& w) { w.clinical = w.rhythm = true; });
    awaitStreaming(rig.port(), 12);
    boost::asio::io_context io;
    auto ws = openViewer(io, rig);
    // Beat messages are sorted by whether they carry a label: those without one come from the
    // engine, those with one from the clinical layer.
    std::map<std::string, std::vector<nlohmann::json>> engine, labelled;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (labelled["w1"].size() < 12 && std::chrono::steady_clock::now() < until) {
        const auto m = readMessage(*ws);
        if (m["type"] != "beat") continue;
        (m.contains("label") ? labelled : engine)[m["w"]].push_back(m);
    }
    // Fatal, because with no labelled beats the loop below would check nothing and pass.
    ASSERT_GE(labelled["w1"].size(), 12u) << "no classes within a minute";
    EXPECT_TRUE(labelled["w2"].empty());
    for (const auto& m : engine["w2"]) EXPECT_FALSE(m.contains("af")) << m;
    // With the clinical layer on, the AF monitor hears its beats: the state comes with them.
    for (const auto& m : engine["w1"]) EXPECT_FALSE(m.contains("af")) << m;
    std::int64_t v = 0;
    // Checks each labelled beat alone and against the one before it. The 40 samples allowed
    // between t and engineT are 0.2 s at 200 a second.
    for (std::size_t i = 0; i < labelled["w1"].size(); ++i) {
        const auto& m = labelled["w1"][i];
        const std::string label = m["label"];
        ASSERT_TRUE(std::string("NSVFQX").find(label) != std::string::npos) << m;
        v += label == "V";
        ASSERT_TRUE(m["af"].is_boolean()) << m;
        // The R peak near the engine's; the burden is the share of the beats so far.
        EXPECT_LE(std::abs(m["t"].get<std::int64_t>() - m["engineT"].get<std::int64_t>()), 40) << m;
        // The burden is the share of the beats so far: each V adds one to its count, an artefact
        // is no beat.
        const double beats = m["beats"];
        // Turns the percentage back into a count: 3 V among 20 beats give a burden of 15, and 15 *
        // 20 / 100 is 3 again. Rounding absorbs the small error of the division.
        const auto vCount = static_cast<std::int64_t>(std::llround(m["vebBurden"].get<double>() * beats / 100.0));
        // The first labelled beat has no predecessor and serves as the base for the differences.
        if (i) {
            const auto& before = labelled["w1"][i - 1];
            EXPECT_GT(m["t"].get<std::int64_t>(), before["t"].get<std::int64_t>());
            // Beats grow by one per message, except for an X, which leaves both the total and the
            // V count as they were.
            EXPECT_EQ(beats, before["beats"].get<double>() + (label == "X" ? 0 : 1)) << m;
            EXPECT_EQ(vCount, std::llround(before["vebBurden"].get<double>() * before["beats"].get<double>() / 100.0) +
                                  (label == "V" ? 1 : 0))
                << m;
        }
    }
    // Without a single V the burden checks above would have compared nothing but zeros.
    EXPECT_GT(v, 0) << "no premature ventricular beat classed V";
}

TEST(MonitorServer, LinkLossReconnectionAndStallReachTheViewerAsStatesAndEvents) {
    // The times are spaced so that the faults do not overlap: the link drops at 2 s and is away
    // for 2 s, so it can be back well before the silence that starts at 8 s and lasts 4 s.
    MonitorRig rig(MonitorOptions{}, 1, [](linksim::VirtualRecorderOptions& r) {
        r.dropLinkAfter = std::chrono::seconds(2);
        r.awayAfterDrop = std::chrono::seconds(2);
        r.silentAfter = std::chrono::seconds(8);  // from the first subscription
        r.silentFor = std::chrono::seconds(4);
    });
    boost::asio::io_context io;
    // Joins at once, without waiting for the stream, so that the early link events are not missed.
    auto ws = openViewer(io, rig);
    std::vector<std::string> states, events;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends with the last expected event, or after 30 s when it does not come; the comparisons
    // below then show what is missing.
    while (std::chrono::steady_clock::now() < until &&
           std::find(events.begin(), events.end(), "stream resumed") == events.end()) {
        const auto m = readMessage(*ws);
        // A state sent twice in a row is kept once, so the list holds changes only.
        if (m["type"] == "link" && (states.empty() || states.back() != m["state"])) states.push_back(m["state"]);
        if (m["type"] == "event" && m["kind"] == "link") events.push_back(m["name"]);
    }
    // ("connected" comes first when the viewer joined before the recorder did.)
    if (!events.empty() && events.front() == "connected") events.erase(events.begin());
    EXPECT_EQ(events, (std::vector<std::string>{"link lost", "reconnected", "stream stalled", "stream resumed"}));
    // The first state is the one the viewer joined in.
    ASSERT_FALSE(states.empty());
    // Takes the last five states, since others may precede the first "connected". The min() keeps
    // the iterator inside the vector when fewer came. The loop ended on the "stream resumed"
    // event, so the final "connected" must have been sent before it.
    const std::vector<std::string> tail(states.end() - std::min<std::size_t>(states.size(), 5), states.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"connected", "lost", "connected", "stalled", "connected"}));
}

TEST(MonitorServer, AViewerThatReadsNothingCostsBoundedMemoryAndThenGetsTheLatest) {
    MonitorOptions options;
    // Far below the default of 256 KiB, and with four wearers feeding it, so that the queue
    // overflows within the test's twelve seconds.
    options.maxQueuedBytes = 8 * 1024;
    MonitorRig rig(options, 4);
    boost::asio::io_context io;
    // A small receive window, so that the kernel's buffers fill soon and the server's queue has to hold the rest.
    auto ws = std::make_unique<WsStream>(io);
    auto& sock = beast::get_lowest_layer(*ws).socket();
    // Opened by hand because the buffer size has to be set before connecting, when TCP settles the
    // window it offers.
    sock.open(tcp::v4());
    sock.set_option(boost::asio::socket_base::receive_buffer_size(2048));
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), rig.port()));
    ws->handshake(rig.host(), "/ws");
    std::this_thread::sleep_for(std::chrono::seconds(12));  // reads nothing
    // Asked over a second connection, which also shows that a stalled viewer does not hold up the
    // server's other answers.
    const auto during = nlohmann::json::parse(get(rig.port(), "/api/stats").body);
    // The bound plus a tolerance of 200 bytes: 8192 + 200 = 8392 at most.
    EXPECT_LE(during["largestQueueBytes"].get<std::size_t>(), options.maxQueuedBytes + 200);
    EXPECT_GT(during["droppedMessages"].get<std::uint64_t>(), 0u) << "the test did not hold the viewer back";

    // Reading again, the viewer soon sees the samples of now, not the backlog of twelve seconds.
    const std::int64_t now = wearersOf(rig.port())[0]["samples"];
    std::int64_t newest = -1;
    // t is a message's first index, so with 2400 samples the loop ends at a message starting at
    // 2376 or later, two messages from the end. The cap of 5000 messages ends the loop when the
    // mark is not reached.
    for (int i = 0; i < 5000 && newest < now - 24; ++i) {
        const auto m = readMessage(*ws);
        if (m["type"] == "ecg" && m["w"] == "w1") newest = m["t"];
    }
    EXPECT_GE(newest, now - 24);
}

TEST(MonitorServer, RecordsStartAndEndThroughTheApiAndAreServedBack) {
    MonitorRig rig;
    awaitStreaming(rig.port(), 1300);  // the pipeline stores notifications after its first 5 s
    struct Refused {
        std::string body;
        int status;
    };
    // Names with a path in them, an empty name, a missing key, a wrong type and a body that is no
    // JSON. After JSON decoding, the third name holds a single backslash.
    const Refused refused[] = {
        {R"({"name":"../escape"})", 400}, {R"({"name":""})", 400},   {R"({"name":"a\\b"})", 400},
        {R"({"name":".."})", 400},        {R"({"nom":"x"})", 400},   {R"(not json)", 400},
        {R"({"name":7})", 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(request(rig.port(), http::verb::post, "/api/wearers/w1/record", c.body).status, c.status);
    }
    // A refusal must leave no file behind. This has to be checked before the first accepted
    // recording creates one.
    EXPECT_TRUE(std::filesystem::is_empty(rig.dir() / "Documents"));

    ASSERT_EQ(request(rig.port(), http::verb::post, "/api/wearers/w1/record", R"({"name":"run-1"})").status, 200);
    EXPECT_EQ(wearersOf(rig.port())[0]["recording"], "run-1");
    // Two different conflicts, both 409: this wearer is already recording, and on the next line
    // another wearer asks for a name that is in use.
    EXPECT_EQ(request(rig.port(), http::verb::post, "/api/wearers/w1/record", R"({"name":"run-2"})").status, 409);
    EXPECT_EQ(request(rig.port(), http::verb::post, "/api/wearers/w2/record", R"({"name":"run-1"})").status, 409);
    EXPECT_EQ(get(rig.port(), "/api/records/run-1/report.pdf").status, 409);  // still being recorded
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Reply stop = request(rig.port(), http::verb::post, "/api/wearers/w1/stop");
    ASSERT_EQ(stop.status, 200) << stop.body;
    const auto summary = nlohmann::json::parse(stop.body);
    EXPECT_EQ(summary["name"], "run-1");
    EXPECT_EQ(std::filesystem::path(summary["filePath"].get<std::string>()).filename(), "run-1.bin");
    // Recorded for about 5 s; one second of slack covers the whole seconds of the summary and the
    // start and stop.
    EXPECT_GE(summary["duration"].get<int>(), 4);
    EXPECT_GT(summary["maxHR"].get<int>(), 0);
    // The first stop ended the recording, so a second one has nothing to act on.
    EXPECT_EQ(request(rig.port(), http::verb::post, "/api/wearers/w1/stop").status, 409);
    // A name of a record that exists is refused (it would mix two recordings in one file).
    EXPECT_EQ(request(rig.port(), http::verb::post, "/api/wearers/w2/record", R"({"name":"run-1"})").status, 409);

    const auto records = nlohmann::json::parse(get(rig.port(), "/api/records").body);
    // Exactly one: the refused requests for run-2 and for a second run-1 added no record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["name"], "run-1");
    EXPECT_GE(records[0]["duration"].get<double>(), 4.0);
    EXPECT_GT(records[0]["minHR"].get<int>(), 30);
    EXPECT_EQ(records[0]["upload"], "not pending");

    // A frame of 12 samples lasts 0.06 s. Second 1.0 lies in frame 16, and second 3.0 is where
    // frame 50 starts, so frames 16 to 49 are sent.
    const auto ecg = nlohmann::json::parse(get(rig.port(), "/api/records/run-1/ecg?from=1&seconds=2").body);
    EXPECT_EQ(ecg["samples"].size(), 408u);  // 34 frames of 12 from the frame holding 1.0 s
    // The answer starts at a frame's edge, not at the second asked for: 16 * 0.06 = 0.96.
    EXPECT_NEAR(ecg["from"].get<double>(), 0.96, 1e-9);
    Reply pdf = get(rig.port(), "/api/records/run-1/report.pdf");
    EXPECT_EQ(pdf.status, 200);
    EXPECT_TRUE(pdf.body.starts_with("%PDF"));
    EXPECT_EQ(pdf.headers["Content-Disposition"], "attachment; filename=\"run-1.pdf\"");
    const Reply edf = get(rig.port(), "/api/records/run-1/export.edf");
    EXPECT_EQ(edf.status, 200);
    // An EDF header opens with its version, a 0 padded with spaces to eight characters.
    EXPECT_TRUE(edf.body.starts_with("0       ")) << edf.body.substr(0, 16);
    EXPECT_TRUE(std::filesystem::is_empty(rig.dir() / "tmp")) << "a download's file was left behind";
}

TEST(MonitorServer, NoRequestReachesAFileOutsideTheDocumentsDirectory) {
    MonitorRig rig(MonitorOptions{}, 1);
    const auto docs = rig.dir() / "Documents";
    // Lies beside the documents directory and holds nothing but x, so its content is easy to spot
    // in an answer. The temporary stream closes the file at the end of the statement.
    std::ofstream(rig.dir() / "secret.bin") << std::string(640, 'x');
    std::filesystem::create_symlink(rig.dir() / "secret.bin", docs / "link.bin");
    {
        // An odd name of its own, inside: a short record.
        sim::RecorderSimulator recorder({});
        sim::writeRecordFile(docs / "%2F.bin", recorder.frames(3));
    }
    struct Case {
        std::string target;
        int status;
    };
    // The client sends each target as written, without resolving ".." first as a browser would, so
    // the server sees these very names.
    const Case cases[] = {
        {"/api/records/../ecg", 400},                     // the name ".."
        {"/api/records/%2e%2e/ecg", 400},                 // ".."
        {"/api/records/..%2Fsecret/ecg", 400},            // an encoded slash
        {"/api/records/%2F..%2Fsecret/ecg", 400},
        {"/api/records/..%5Csecret/ecg", 400},            // a backslash
        {"/api/records/%2Fetc%2Fpasswd/ecg", 400},        // an absolute path
        {"/api/records/a%00b/ecg", 400},                  // a NUL
        {"/api/records/%zz/ecg", 400},                    // a broken escape
        {"/api/records/link/ecg", 403},                   // a symbolic link out
        {"/api/records/link/report.pdf", 403},
        {"/api/records/missing/ecg", 404},
        {"/api/records/%252F/ecg", 200},                  // decoded once: the file named "%2F.bin"
        {"/api/records/secret/ecg", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = get(rig.port(), c.target);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Checked on refusals too: an error text must not carry the file's content either.
        EXPECT_EQ(r.body.find("xxxx"), std::string::npos);
    }
    const auto list = nlohmann::json::parse(get(rig.port(), "/api/records").body);
    ASSERT_EQ(list.size(), 1u);  // the link is not listed
    // The list gives the name as it is on disk. A client has to encode the percent sign to ask for
    // it, as in the %252F case above.
    EXPECT_EQ(list[0]["name"], "%2F");
}

TEST(MonitorServer, ForeignHostsAndOriginsAreRefusedWithoutAToken) {
    MonitorRig rig(MonitorOptions{}, 1);
    // The origin that the server's own page has, with the port the rig was given.
    const std::string self = "http://" + rig.host();
    struct Case {
        http::verb method;
        std::string target;
        std::map<std::string, std::string> headers;
        int status;
    };
    // The stop route suits these cases because no recording runs: 409 proves that the request
    // passed the origin check, while 403 means it was turned away before that.
    const Case cases[] = {
        {http::verb::get, "/api/wearers", {{"Host", "evil.example:" + std::to_string(rig.port())}}, 403},  // DNS rebinding
        {http::verb::get, "/api/wearers", {{"Host", "127.0.0.1:1"}}, 403},
        {http::verb::get, "/api/wearers", {{"Host", "localhost:" + std::to_string(rig.port())}}, 200},
        {http::verb::get, "/api/wearers", {{"Origin", "http://evil.example"}}, 200},  // a read is harmless
        {http::verb::post, "/api/wearers/w1/stop", {{"Origin", "http://evil.example"}}, 403},
        {http::verb::post, "/api/wearers/w1/stop", {{"Origin", self}}, 409},  // allowed; nothing to stop
        {http::verb::post, "/api/wearers/w1/stop", {}, 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "" : c.headers.begin()->second));
        EXPECT_EQ(request(rig.port(), c.method, c.target, "", c.headers).status, c.status);
    }
    boost::asio::io_context io;
    // An upgrade is a GET, yet unlike the plain read above it is refused for a foreign origin,
    // since it would open the whole stream to that page.
    EXPECT_THROW(openViewer(io, rig, "/ws", "http://evil.example"), boost::system::system_error);
    EXPECT_NO_THROW(openViewer(io, rig, "/ws", self));
}

TEST(MonitorServer, WithATokenEveryRequestAndViewerMustCarryIt) {
    MonitorOptions options;
    // The space in it makes the cases cover both spellings in a query, %20 and +.
    options.token = "correct horse";
    MonitorRig rig(options, 1);
    struct Case {
        std::string target;
        std::map<std::string, std::string> headers;
        int status;
    };
    // The near misses, one character short and one space too long, show that the whole token is
    // compared and not a prefix. An empty value counts as no token.
    const Case cases[] = {
        {"/", {}, 401},
        {"/api/wearers", {}, 401},
        {"/api/wearers?token=wrong", {}, 401},
        {"/api/wearers?token=correct%20hors", {}, 401},
        {"/api/wearers?token=correct%20horse%20", {}, 401},
        {"/api/wearers?token=", {}, 401},
        {"/api/wearers?token=correct%20horse", {}, 200},
        {"/api/wearers?token=correct+horse", {}, 200},
        {"/", {{"Authorization", "Bearer correct horse"}}, 200},
        {"/", {{"Authorization", "Bearer correct"}}, 401},
        // With a token the Host header may name any address the server is reached by.
        {"/api/wearers?token=correct+horse", {{"Host", "monitor.lan:8080"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(rig.port(), c.target, c.headers).status, c.status);
    }
    boost::asio::io_context io;
    EXPECT_THROW(openViewer(io, rig, "/ws"), boost::system::system_error);
    EXPECT_THROW(openViewer(io, rig, "/ws?token=nope"), boost::system::system_error);
    auto ws = openViewer(io, rig, "/ws?token=correct%20horse");
    // Reading the first message shows that the viewer was really admitted to the stream, beyond a
    // completed handshake.
    EXPECT_EQ(readMessage(*ws)["type"], "hello");
}

TEST(MonitorServer, RequestSizesAndClientsAreBounded) {
    MonitorOptions options;
    options.maxClients = 3;
    MonitorRig rig(options, 1);
    // 9000 bytes exceed the 8192 allowed for the header; the next request's body of over 5000
    // exceeds its 4096. Both are answered with 413.
    EXPECT_EQ(get(rig.port(), "/api/wearers", {{"X-Padding", std::string(9000, 'p')}}).status, 413);
    EXPECT_EQ(request(rig.port(), http::verb::post, "/api/wearers/w1/record",
                      R"({"name":")" + std::string(5000, 'n') + R"("})")
                  .status,
              413);

    boost::asio::io_context io;
    // Connections that send nothing still take up a place each, so three of them fill the limit.
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<tcp::socket>(io));
        idle.back()->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), rig.port()));
    }
    // connect() can return before the server has accepted, because the kernel completes it. The
    // pause lets all three be counted first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The fourth client gets a proper answer with a reason, not just a closed connection.
    const Reply full = get(rig.port(), "/api/wearers");
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find("too many clients"), std::string::npos);
    // Destroying the sockets closes them. The server has 300 ms to notice and free the places, far
    // less than the 30 s a silent connection may last.
    idle.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(get(rig.port(), "/api/wearers").status, 200);
}

}  // namespace
}  // namespace zq::web
