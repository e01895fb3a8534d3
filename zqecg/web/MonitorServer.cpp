/*
 * Serves the monitor's pages, its JSON API and a live WebSocket stream from one acceptor. An
 * accepted socket becomes an HttpSession, which checks and routes its requests one by one; an
 * upgrade of /ws moves the stream into a ViewerSession, which gets the wearers' messages through
 * broadcast(). Sessions keep themselves alive through the handlers of their pending operations,
 * while Core holds them weakly and carries the shared counters. Nothing here locks, so the
 * handlers and the calls on MonitorServer must not run at the same time. Wearers are added before
 * start().
 */
#include "zqecg/web/MonitorServer.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "zqecg/platform/Log.h"
#include "zqecg/web/OutboundQueue.h"
#include "zqecg/web/PageAssets.h"
#include "zqecg/web/RecordLibrary.h"
#include "zqecg/web/StreamMessages.h"
#include "zqecg/web/WebSecurity.h"

namespace zq::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// Bounds on what a client may send: the header and body of an HTTP request, and one message of a
// viewer. The bodies read here are as small as {"name": NAME}.
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 4 * 1024;
constexpr std::size_t kMessageLimit = 4 * 1024;
constexpr auto kRequestTime = std::chrono::seconds(30);
constexpr std::size_t kLatencyKept = 20000;
constexpr int kViewerSendBuffer = 32 * 1024;

// Scripts and styles load only from this server, so inline ones in a page are blocked by the
// browser; images may also be data: URLs. connect-src covers the page's requests and its
// WebSocket.
constexpr const char* kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A template because answers carry either a string body or, for downloads, a file body. An answer
// built without answer() has to call this itself.
template <class Body>
void secureHeaders(http::response<Body>& res) {
    res.set(http::field::server, "zqecg");
    res.set("Content-Security-Policy", kCsp);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
    res.set(http::field::cache_control, "no-store");
}

struct Request {
    std::string method, path, query;
};

}  // namespace

class ViewerSession;

// What every session shares: the wearers, the records, the viewers and the figures.
struct MonitorServer::Core : std::enable_shared_from_this<MonitorServer::Core> {
    WebRunLoop& loop;
    MonitorOptions options;
    Platform platform;
    tcp::acceptor acceptor;
    RecordLibrary library;
    std::vector<std::shared_ptr<MonitoredWearer>> wearers;
    // Weak, because a session owns the core; strong pointers here would keep both alive forever.
    // Entries whose session has ended stay until broadcast() sweeps them out.
    std::vector<std::weak_ptr<ViewerSession>> viewers;
    // Kept so that shutdown() can close connections that wait in a read. Ended ones are swept out
    // when the next connection is accepted.
    std::vector<std::weak_ptr<beast::tcp_stream>> httpStreams;
    // Connections of both kinds, raised in the session constructors and lowered in the
    // destructors. During an upgrade one connection briefly counts twice, until its HttpSession is
    // gone.
    std::size_t clients = 0;
    bool loopbackOnly = true;
    bool stopping = false;
    unsigned short boundPort = 0;
    // Figures.
    std::deque<double> latencies;  // ms, as the pages report what they have drawn
    std::map<std::string, double> fps;  // per viewer and wearer, the latest report
    std::uint64_t droppedMessages = 0;
    std::size_t largestQueue = 0;
    std::uint64_t messagesSent = 0;

    Core(WebRunLoop& l, MonitorOptions o, const Platform& p)
        : loop(l),
          options(std::move(o)),
          platform(p),
          acceptor(l.context()),
          library(p.directories->documentsDirectory(), p.userDefaults) {}

    void broadcast(const std::shared_ptr<const std::string>& message, bool droppable);
    void accept();
    bool authorised(const http::request<http::string_body>& req, const Request& r, std::string& why) const;
    std::shared_ptr<MonitoredWearer> wearer(const std::string& id) const {
        for (const auto& w : wearers)
            if (w->options().id == id) return w;
        return nullptr;
    }
    nlohmann::json hello() const {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& w : wearers)
            list.push_back({{"id", w->options().id}, {"name", w->options().name}, {"address", w->options().address}});
        return list;
    }
    void drawn(const std::string& viewerKey, const nlohmann::json& m);
    nlohmann::json stats() const;
};

// One WebSocket viewer: the stream out through a bounded queue, the page's reports in.
class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
public:
    // core_ is declared before queue_, which takes its byte limit from the core's options. The
    // counter is never reset, so a key is not used again by a later viewer in this process.
    ViewerSession(std::shared_ptr<MonitorServer::Core> core, beast::tcp_stream&& stream)
        : core_(std::move(core)), ws_(std::move(stream)), queue_(core_->options.maxQueuedBytes) {
        ++core_->clients;
        static std::uint64_t counter = 0;
        key_ = "viewer " + std::to_string(++counter);
    }
    ~ViewerSession() {
        --core_->clients;
        // The closing space keeps "viewer 1" from also erasing the figures of "viewer 12".
        const std::string prefix = key_ + " ";
        std::erase_if(core_->fps, [&prefix](const auto& e) { return e.first.starts_with(prefix); });
    }

    void accept(http::request<http::string_body> req) {
        // The HTTP read left a 30 s deadline on this stream, which would cut a long-lived viewer
        // off. It is lifted here, and the WebSocket layer's own time-outs, set below, take over.
        beast::get_lowest_layer(ws_).expires_never();
        // The kernel's part of what waits for a slow viewer is bounded too.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::send_buffer_size(kViewerSendBuffer), ignored);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(http::field::server, "zqecg");
        }));
        ws_.read_message_max(kMessageLimit);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            // The session joins the viewers only once the handshake is done, so a broadcast never
            // writes to a stream that is not open yet.
            self->core_->viewers.push_back(self);
            self->ws_.text(true);
            // The wearer list goes out first, then each wearer's current state, so the page knows
            // the ids before messages about them arrive. None of these may be dropped, since a
            // viewer that joins late has no other way here to get the starting state.
            self->send(std::make_shared<const std::string>(helloMessage(self->core_->hello())), false);
            for (const auto& w : self->core_->wearers)
                for (auto& m : w->currentState()) self->send(std::make_shared<const std::string>(std::move(m)), false);
            self->read();
        });
    }

    void send(const std::shared_ptr<const std::string>& message, bool droppable) {
        if (closed_) return;
        // The queue's dropped count is a running total, so what this push discarded is the
        // difference: 7 before and 9 after adds 2 to the core's figure.
        const std::uint64_t before = queue_.dropped();
        queue_.push(message, droppable);
        core_->droppedMessages += queue_.dropped() - before;
        // The message being written has left the queue but still takes memory, so it counts too:
        // 3000 bytes queued and 500 in flight make 3500.
        core_->largestQueue = std::max(core_->largestQueue, queue_.bytes() + (inFlight_ ? inFlight_->size() : 0));
        // Beast allows one write at a time on a stream. A write in flight picks up the new message
        // itself when it completes; with none in flight, the chain has to be started here.
        if (!inFlight_) writeNext();
    }

    // Stops further sends, drops what waits and starts the closing handshake. inFlight_ is left
    // alone, because a write may still be reading from it. A second call, or one after a failed
    // read or write, does nothing.
    void close() {
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
    }

    std::size_t queuedBytes() const { return queue_.bytes(); }

private:
    void writeNext() {
        if (queue_.empty() || closed_) return;
        inFlight_ = queue_.pop();
        ws_.async_write(net::buffer(*inFlight_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Must be cleared before writeNext(): while it is set, send() takes it that a write is
            // running and starts none.
            self->inFlight_.reset();
            if (ec) {
                self->closed_ = true;
                self->queue_.clear();
                return;
            }
            ++self->core_->messagesSent;
            self->writeNext();
        });
    }

    void read() {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // No new read is started, so once the other pending operations end, nothing holds the
            // session and its destructor takes it out of the figures.
            if (ec) {
                self->closed_ = true;
                return;
            }
            const std::string text = beast::buffers_to_string(self->in_.data());
            // The buffer is emptied before the next read, which would otherwise append its message
            // to this one.
            self->in_.consume(self->in_.size());
            // Text that is not JSON parses to a discarded value, not an object; it is ignored and
            // reading goes on.
            const nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
            if (m.is_object() && m.value("type", "") == "drawn") self->core_->drawn(self->key_, m);
            self->read();
        });
    }

    std::shared_ptr<MonitorServer::Core> core_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer in_;
    OutboundQueue queue_;
    std::shared_ptr<const std::string> inFlight_;  // kept apart: the write in progress needs it
    bool closed_ = false;
    std::string key_;
};

// One string is shared by all viewers, so a message is not copied for each. Expired entries are
// only noted in the loop and erased after it, since erasing would invalidate the iterators.
void MonitorServer::Core::broadcast(const std::shared_ptr<const std::string>& message, bool droppable) {
    bool gone = false;
    for (const auto& weak : viewers) {
        if (auto v = weak.lock())
            v->send(message, droppable);
        else
            gone = true;
    }
    if (gone) std::erase_if(viewers, [](const auto& w) { return w.expired(); });
}

// Takes a page's report that it has drawn sample "t" of wearer "w". Reports for an unknown wearer
// or without an integer "t" are ignored.
void MonitorServer::Core::drawn(const std::string& viewerKey, const nlohmann::json& m) {
    const auto w = wearer(m.value("w", ""));
    if (!w || !m.contains("t") || !m["t"].is_number_integer()) return;
    if (const auto entered = w->entryTimeOfSample(m["t"].get<std::int64_t>())) {
        // Both times come from this process's steady clock, so the page's clock does not matter
        // and a clock change cannot bend the figure. It includes the time the report took to
        // travel back.
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *entered).count();
        latencies.push_back(ms);
        // The oldest value goes first, so the percentiles describe the latest 20000 reports.
        if (latencies.size() > kLatencyKept) latencies.pop_front();
    }
    // Stored even when the sample's entry time is no longer known. The key reads like "viewer 3
    // ID", whose first part the session's destructor matches.
    if (m.contains("fps") && m["fps"].is_number()) fps[viewerKey + " " + w->options().id] = m["fps"].get<double>();
}

nlohmann::json MonitorServer::Core::stats() const {
    std::vector<double> l(latencies.begin(), latencies.end());
    std::sort(l.begin(), l.end());
    // Picks from the sorted values by position, without interpolating: of 4 values, 0.5 gives
    // index 2 and 0.95 gives 3.8, cut to 3, the largest. min() keeps the index valid for q = 1,
    // and with no values the figure is null.
    auto at = [&l](double q) -> nlohmann::json {
        if (l.empty()) return nullptr;
        return l[std::min(l.size() - 1, static_cast<std::size_t>(q * static_cast<double>(l.size())))];
    };
    std::size_t viewersNow = 0, queued = 0;
    for (const auto& weak : viewers)
        if (auto v = weak.lock()) {
            ++viewersNow;
            // Counts what waits in the queues, without the message each viewer is writing;
            // largestQueueBytes includes that one.
            queued += v->queuedBytes();
        }
    nlohmann::json f = nlohmann::json::object();
    for (const auto& [k, v] : fps) f[k] = v;
    return {{"clients", clients},
            {"viewers", viewersNow},
            {"queuedBytes", queued},
            {"largestQueueBytes", largestQueue},
            {"droppedMessages", droppedMessages},
            {"messagesSent", messagesSent},
            {"latencyMs", {{"count", l.size()}, {"p50", at(0.5)}, {"p95", at(0.95)}, {"max", l.empty() ? nlohmann::json(nullptr) : nlohmann::json(l.back())}}},
            {"fps", f}};
}

// Decides by one of two rules: with a token set, the request must carry it; without one, its Host
// header must pass as this port on the loopback address. The origin check then applies in both
// cases. On refusal, why holds the text for the client.
bool MonitorServer::Core::authorised(const http::request<http::string_body>& req, const Request& r, std::string& why) const {
    const std::string host(req[http::field::host]);
    if (!options.token.empty()) {
        std::string given;
        const auto auth = req[http::field::authorization];
        // A Bearer header takes precedence: when one is given, the query's token is not looked at.
        // The query form serves browser WebSockets, which cannot set this header.
        if (auth.starts_with("Bearer ")) given = std::string(auth.substr(7));
        else if (auto q = queryValue(r.query, "token")) given = *q;
        if (!tokenMatches(given, options.token)) {
            // handle() tells 401 from 403 by the opening words "an access", so a new wording must
            // keep them or change the test there.
            why = "an access token is required";
            return false;
        }
    } else if (!isLoopbackHostHeader(host, boundPort)) {
        why = "this monitor answers only requests for the loopback address";
        return false;
    }
    // GET and HEAD skip the origin check because they are treated as changing nothing. A WebSocket
    // upgrade is a GET too, but browsers let pages of other origins open one, so it is checked as
    // well.
    const bool changes = req.method() != http::verb::get && req.method() != http::verb::head;
    if ((changes || websocket::is_upgrade(req)) && !originAllowed(req[http::field::origin], host)) {
        why = "a page of another origin may not drive this monitor";
        return false;
    }
    return true;
}

namespace {

// One HTTP connection: reads requests one after another (keep-alive), answers each, hands a
// WebSocket upgrade to a ViewerSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // The stream sits in a shared_ptr of its own so that the core can watch it weakly and close it
    // without knowing this class.
    HttpSession(std::shared_ptr<MonitorServer::Core> core, tcp::socket&& socket)
        : core_(std::move(core)), stream_(std::make_shared<beast::tcp_stream>(std::move(socket))) {
        ++core_->clients;
    }
    ~HttpSession() { --core_->clients; }

    // Called after construction, not from the constructor, because the handlers need
    // shared_from_this(), which works only once a shared_ptr owns the object.
    void run() {
        core_->httpStreams.push_back(stream_);
        // This connection is already counted, so with maxClients 8 the ninth is answered with 503
        // and closed. The 11 below means HTTP/1.1.
        if (core_->clients > core_->options.maxClients) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::service_unavailable, 11);
            res->set(http::field::content_type, "application/json");
            res->body() = R"({"error":"too many clients"})";
            res->keep_alive(false);
            secureHeaders(*res);
            res->prepare_payload();
            return sendAndClose(res);
        }
        read();
    }

private:
    void read() {
        // A parser serves one message, so each request gets a new one. buffer_ stays across
        // requests, as it may already hold the start of the next.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        // Set anew for each request, so an idle keep-alive connection is dropped after 30 s.
        stream_->expires_after(kRequestTime);
        http::async_read(*stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // The client closed its side between two requests: a normal end. After a request over
            // the limits the unread rest still sits on the connection, so it is answered and
            // closed instead of being read on.
            if (ec == http::error::end_of_stream) return self->shutdownSend();
            if (ec == http::error::header_limit || ec == http::error::body_limit)
                return self->answerAndClose(http::status::payload_too_large, "the request is too large");
            if (ec) return;
            self->handle(self->parser_->release());
        });
    }

    // Ends only the sending side, so the client sees the end after the last byte of the answer.
    // The socket itself closes when the session goes.
    void shutdownSend() {
        beast::error_code ignored;
        stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    template <class Res>
    void sendAndClose(const std::shared_ptr<Res>& res) {
        // async_write keeps only a reference to the response; capturing res keeps it alive until
        // the write is done.
        http::async_write(*stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) { self->shutdownSend(); });
    }

    template <class Res>
    void send(const std::shared_ptr<Res>& res) {
        http::async_write(*stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) return;
            // The next read starts only after the answer is out, so requests sent in a row are
            // answered in order, one at a time.
            if (!res->keep_alive() || self->core_->stopping) return self->shutdownSend();
            self->read();
        });
    }

    void answerAndClose(http::status status, const std::string& why) {
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        res->set(http::field::content_type, "application/json");
        res->body() = nlohmann::json{{"error", why}}.dump();
        res->keep_alive(false);
        secureHeaders(*res);
        res->prepare_payload();
        sendAndClose(res);
    }

    std::shared_ptr<http::response<http::string_body>> answer(const http::request<http::string_body>& req,
                                                             http::status status, std::string body,
                                                             std::string_view type = "application/json") {
        auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
        res->set(http::field::content_type, type);
        res->body() = std::move(body);
        res->keep_alive(req.keep_alive());
        secureHeaders(*res);
        res->prepare_payload();
        // Cleared after prepare_payload(), so an answer to HEAD has no body but still states the
        // length that GET would give.
        if (req.method() == http::verb::head) res->body().clear();
        return res;
    }

    std::shared_ptr<http::response<http::string_body>> error(const http::request<http::string_body>& req,
                                                            http::status status, const std::string& why) {
        return answer(req, status, nlohmann::json{{"error", why}}.dump());
    }

    void handle(http::request<http::string_body> req) {
        Request r;
        r.method = std::string(req.method_string());
        const std::string target(req.target());
        // "/api/records/a/ecg?from=5" splits into the path "/api/records/a/ecg" and the query
        // "from=5". Without "?", find() gives npos, and substr(0, npos) takes the whole target.
        const auto q = target.find('?');
        r.path = target.substr(0, q);
        r.query = q == std::string::npos ? "" : target.substr(q + 1);

        std::string why;
        // Runs before the /ws branch and the routing, so pages, API calls and viewers all pass the
        // same check.
        if (!core_->authorised(req, r, why))
            return send(error(req, why.starts_with("an access") ? http::status::unauthorized : http::status::forbidden, why));

        if (r.path == "/ws") {
            if (!websocket::is_upgrade(req)) return send(error(req, http::status::bad_request, "a WebSocket upgrade is expected"));
            // stream_ is moved from here on and must not be used again. Returning without a new
            // read lets this session end when the handler does.
            auto viewer = std::make_shared<ViewerSession>(core_, std::move(*stream_));
            viewer->accept(std::move(req));
            return;
        }
        route(req, r);
    }

    // The path's segments after the leading "/"; raw (still percent-encoded).
    static std::vector<std::string> segments(const std::string& path) {
        std::vector<std::string> out;
        std::size_t i = 1;
        // "/api/wearers/w1/record" gives api, wearers, w1, record. A closing slash adds an empty
        // segment, so "/api/stats/" has three and does not match the two-segment route.
        while (i <= path.size()) {
            const auto slash = path.find('/', i);
            out.push_back(path.substr(i, slash == std::string::npos ? std::string::npos : slash - i));
            if (slash == std::string::npos) break;
            i = slash + 1;
        }
        return out;
    }

    // Finds the path first and checks the method after that, so a known path with the wrong method
    // gets 405 and an unknown one 404. Pages are looked up before the API.
    void route(const http::request<http::string_body>& req, const Request& r) {
        const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
        const bool post = req.method() == http::verb::post;
        if (const PageAsset* a = pageAsset(r.path)) {
            if (!get) return send(error(req, http::status::method_not_allowed, "GET only"));
            return send(answer(req, http::status::ok, std::string(a->body), a->contentType));
        }
        const auto s = segments(r.path);
        if (s.size() < 2 || s[0] != "api") return send(error(req, http::status::not_found, "no such page"));

        if (s[1] == "wearers" && s.size() == 2) {
            if (!get) return send(error(req, http::status::method_not_allowed, "GET only"));
            nlohmann::json list = nlohmann::json::array();
            for (const auto& w : core_->wearers) list.push_back(w->describe());
            return send(answer(req, http::status::ok, list.dump()));
        }
        if (s[1] == "wearers" && s.size() == 4 && (s[3] == "record" || s[3] == "stop")) {
            if (!post) return send(error(req, http::status::method_not_allowed, "POST only"));
            const auto w = core_->wearer(s[2]);
            if (!w) return send(error(req, http::status::not_found, "no such wearer"));
            if (s[3] == "record") {
                const nlohmann::json body = nlohmann::json::parse(req.body(), nullptr, false);
                if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
                    return send(error(req, http::status::bad_request, "give {\"name\": NAME}"));
                const std::string name = body["name"].get<std::string>();
                // Checked across all wearers, so that two of them do not record under one name. An
                // empty name is passed over, because a wearer that is not recording has an empty
                // recordingName() and would match; startRecording() gets to judge it.
                for (const auto& other : core_->wearers)
                    if (!name.empty() && other->recordingName() == name)
                        return send(error(req, http::status::conflict, "that record is being recorded"));
                // A returned text is the refusal. Its opening words choose the status: "the record
                // name" means a bad request, other reasons a conflict, so these words are part of
                // the contract with startRecording().
                if (auto why = w->startRecording(name))
                    return send(error(req, why->starts_with("the record name") ? http::status::bad_request : http::status::conflict, *why));
                return send(answer(req, http::status::ok, nlohmann::json{{"recording", name}}.dump()));
            }
            nlohmann::json summary;
            if (auto why = w->stopRecording(summary)) return send(error(req, http::status::conflict, *why));
            return send(answer(req, http::status::ok, summary.dump()));
        }
        if (s[1] == "records" && s.size() == 2) {
            if (!get) return send(error(req, http::status::method_not_allowed, "GET only"));
            std::set<std::string> recording;
            for (const auto& w : core_->wearers)
                if (!w->recordingName().empty()) recording.insert(w->recordingName());
            return send(answer(req, http::status::ok, core_->library.list(recording).dump()));
        }
        if (s[1] == "records" && s.size() == 4) {
            if (!get) return send(error(req, http::status::method_not_allowed, "GET only"));
            // Decoded after the path was split, so an escaped slash as in "a%2Fb" stays inside the
            // name and cannot add a segment. resolve() then judges the decoded name.
            const auto name = percentDecode(s[2]);
            if (!name) return send(error(req, http::status::bad_request, "not a record name: a broken escape"));
            // While a record is being written only its "ecg" view is served; the report and the
            // export have to wait for the end.
            for (const auto& w : core_->wearers)
                if (!name->empty() && w->recordingName() == *name && s[3] != "ecg")
                    return send(error(req, http::status::conflict, "the record is still being recorded"));
            auto resolved = core_->library.resolve(*name);
            if (auto* refusal = std::get_if<Refusal>(&resolved))
                return send(error(req, static_cast<http::status>(refusal->status), refusal->reason));
            const auto path = std::get<std::filesystem::path>(resolved);
            try {
                if (s[3] == "ecg") {
                    // strtod reads text that is no number as 0, but accepts "nan" and "inf", which
                    // the isfinite() test turns away. Without parameters the first 10 seconds are
                    // asked for.
                    const double from = std::strtod(queryValue(r.query, "from").value_or("0").c_str(), nullptr);
                    const double seconds = std::strtod(queryValue(r.query, "seconds").value_or("10").c_str(), nullptr);
                    if (!std::isfinite(from) || !std::isfinite(seconds))
                        return send(error(req, http::status::bad_request, "from and seconds are numbers"));
                    return send(answer(req, http::status::ok, core_->library.ecg(path, from, seconds).dump()));
                }
                if (s[3] == "report.pdf") return download(req, path, ".pdf", "application/pdf", false);
                if (s[3] == "export.edf") return download(req, path, ".edf", "application/octet-stream", true);
            } catch (const std::exception& e) {
                log().error("web monitor: {} of {}: {}", s[3], *name, e.what());
                return send(error(req, http::status::internal_server_error, e.what()));
            }
            return send(error(req, http::status::not_found, "no such page"));
        }
        if (s[1] == "stats" && s.size() == 2) {
            if (!get) return send(error(req, http::status::method_not_allowed, "GET only"));
            return send(answer(req, http::status::ok, core_->stats().dump()));
        }
        if (s[1] == "stats" && s.size() == 3 && s[2] == "reset") {
            if (!post) return send(error(req, http::status::method_not_allowed, "POST only"));
            // Begins a new measurement. clients must not be reset, as the sessions still open will
            // count it down; messagesSent runs on as well.
            core_->latencies.clear();
            core_->fps.clear();
            core_->droppedMessages = 0;
            core_->largestQueue = 0;
            return send(answer(req, http::status::ok, "{}"));
        }
        send(error(req, http::status::not_found, "no such page"));
    }

    // A file made now into the temporary directory, sent, and gone (unlinked once open).
    void download(const http::request<http::string_body>& req, const std::filesystem::path& record, const char* extension,
                  const char* type, bool edf) {
        const auto dir = core_->platform.directories->temporaryDirectory();
        std::filesystem::create_directories(dir);
        // The process id and a counter shared by all sessions give each download its own name: the
        // third PDF download in a row could be "web-4711-3.pdf".
        const auto tmp = dir / ("web-" + std::to_string(::getpid()) + "-" + std::to_string(++downloads_) + extension);
        // Declared before the file is written, so a half-written file is removed too when the
        // export throws.
        struct Remove {
            std::filesystem::path p;
            ~Remove() {
                std::error_code ec;
                std::filesystem::remove(p, ec);
            }
        } remove{tmp};
        if (edf)
            core_->library.writeEdf(record, tmp);
        else
            core_->library.writeReport(record, tmp);
        // The file is opened before remove runs at the end of this function. On POSIX an open file
        // can be read after its name is gone, so the send that continues afterwards still gets all
        // of it.
        http::file_body::value_type file;
        beast::error_code ec;
        file.open(tmp.c_str(), beast::file_mode::scan, ec);
        if (ec) throw std::runtime_error("cannot read back " + tmp.string() + ": " + ec.message());
        auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, req.version());
        res->set(http::field::content_type, type);
        res->set(http::field::content_disposition,
                 "attachment; filename=\"" + record.stem().string() + extension + "\"");
        res->keep_alive(req.keep_alive());
        secureHeaders(*res);
        res->body() = std::move(file);
        // Takes the Content-Length from the opened file, so the body has to be in place first.
        res->prepare_payload();
        send(res);
    }

    std::shared_ptr<MonitorServer::Core> core_;
    std::shared_ptr<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    static inline std::uint64_t downloads_ = 0;
};

}  // namespace

void MonitorServer::Core::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor completes this handler with an error. Returning without a new
        // accept() lets go of the core it holds.
        if (self->stopping) return;
        if (!ec) std::make_shared<HttpSession>(self, std::move(socket))->run();
        std::erase_if(self->httpStreams, [](const auto& w) { return w.expired(); });
        self->accept();
    });
}

MonitorServer::MonitorServer(WebRunLoop& loop, MonitorOptions options, const Platform& platform)
    : core_(std::make_shared<Core>(loop, std::move(options), platform)) {}

MonitorServer::~MonitorServer() {
    // Comes first, while the wearers are still in the list to be shut down.
    shutdown();
    // Handlers still waiting in the loop keep the core; it must then hold nothing that holds the
    // loop (the wearers' kits, the platform), or the two would keep each other forever.
    core_->wearers.clear();
    core_->platform = Platform{};
}

void MonitorServer::addWearer(WearerOptions options, std::shared_ptr<BleCentral> central) {
    // The core owns the wearer and the wearer owns this callback, so a strong pointer in it would
    // close a circle that never frees.
    std::weak_ptr<Core> weak = core_;
    core_->wearers.push_back(MonitoredWearer::create(std::move(options), std::move(central), core_->platform,
                                                     [weak](const std::shared_ptr<const std::string>& m, bool droppable) {
                                                         if (auto core = weak.lock()) core->broadcast(m, droppable);
                                                     }));
}

// Returns the reason on failure and nullopt on success. Each socket step runs only if the one
// before it worked, so ec holds the first error.
std::optional<std::string> MonitorServer::start() {
    Core& c = *core_;
    boost::system::error_code ec;
    const auto address = net::ip::make_address(c.options.address, ec);
    if (ec) return "not an address to listen on: " + c.options.address;
    c.loopbackOnly = address.is_loopback();
    // Beyond the loopback a token is required: if the host gave none, one is made here, and
    // token() and url() tell it.
    if (!c.loopbackOnly && c.options.token.empty()) c.options.token = generateToken();
    const tcp::endpoint endpoint(address, c.options.port);
    c.acceptor.open(endpoint.protocol(), ec);
    if (!ec) c.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) c.acceptor.bind(endpoint, ec);
    if (!ec) c.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return "cannot listen on " + c.options.address + ":" + std::to_string(c.options.port) + ": " + ec.message();
    // With port 0 the system picks one, so the real port is read back. It must be known before
    // accept(), because authorised() compares the Host header with it.
    c.boundPort = c.acceptor.local_endpoint().port();
    c.accept();
    // Wearers start only once listening has succeeded, so a failed start() leaves them untouched.
    // Those added later are not started here.
    for (const auto& w : c.wearers) w->start();
    return std::nullopt;
}

void MonitorServer::shutdown() {
    Core& c = *core_;
    if (c.stopping) return;
    // Set before anything is closed: the handlers that the closing wakes look at it, and it makes
    // a second call, such as the destructor's, do nothing.
    c.stopping = true;
    for (const auto& w : c.wearers) w->shutdown();
    boost::system::error_code ec;
    c.acceptor.close(ec);
    for (const auto& weak : c.viewers)
        if (auto v = weak.lock()) v->close();
    // Closing the socket makes a waiting read fail, which ends the session. Upgraded connections
    // are no longer in this list, and their viewers were closed above.
    for (const auto& weak : c.httpStreams)
        if (auto s = weak.lock()) s->socket().close(ec);
}

unsigned short MonitorServer::port() const { return core_->boundPort; }
const std::string& MonitorServer::token() const { return core_->options.token; }

std::string MonitorServer::url() const {
    std::string host = core_->options.address;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string u = "http://" + host + ":" + std::to_string(core_->boundPort) + "/";
    // The result then carries the access token, so handle the whole URL like the token itself.
    if (!core_->options.token.empty()) u += "?token=" + core_->options.token;
    return u;
}

nlohmann::json MonitorServer::stats() const { return core_->stats(); }
const std::vector<std::shared_ptr<MonitoredWearer>>& MonitorServer::wearers() const { return core_->wearers; }

}  // namespace zq::web
