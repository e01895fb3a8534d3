// zqecg serve: the live monitor in the browser. HTTP and WebSocket on one port (the library's
// web layer, zqecg/web/), with the simulated wearers (--simulate, through one central hub) or
// recorders by address through BlueZ (--device), each through the facade as record --device
// runs it. It prints the address to open on standard output and runs until Ctrl-C (or --for).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "Command.h"
#include "OptionChecks.h"
#include "zqecg/display/cairo/CairoCanvas.h"
#include "zqecg/link/BleCentralHub.h"
#include "zqecg/link/CentralBackends.h"
#include "zqecg/link/sim/SimulatedCentral.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/sim/SessionSimulator.h"
#include "zqecg/web/MonitorServer.h"
#include "zqecg/web/WebRunLoop.h"

namespace zq::tool {
namespace {

struct ServeArgs {
    std::string listen = "127.0.0.1:8080";
    bool simulate = false;
    int wearers = 1;
    std::string scenario;
    std::uint64_t seed = 1;
    double heartRate = 64;
    std::string drop;     // AFTER:AWAY seconds, the first simulated wearer's link
    std::string silence;  // AFTER:FOR seconds, the first simulated wearer's stream
    std::vector<std::string> devices;
    std::string token;
    double seconds = 0;
    int maxClients = 64;
    std::string beats = "engine";  // clinical: the clinical layer's class of each beat
    bool rhythm = false;           // the live AF monitor
    double variability = -1;       // the first wearer's RR standard deviation (fraction); -1: the simulator's
    double pvc = -1;               // the simulated chance of a premature ventricular beat; -1: the simulator's
};

// A day of a wearer's ordinary life, so the simulated stream does not run out.
std::string dayScenario() {
    std::string s;
    for (int i = 0; i < 72; ++i) s += std::string(i ? "," : "") + "stand:300,walk:300,run:120,stand:180,lie:300";
    return s;
}

std::pair<std::string, unsigned short> splitListen(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        throw UsageError("--listen: give ADDRESS:PORT, e.g. 127.0.0.1:8080");
    std::string host = text.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") host = "127.0.0.1";
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) throw UsageError("--listen: the port is 0 to 65535");
    return {host, static_cast<unsigned short>(port)};
}

// The central the wearers share, on the monitor's run loop. This is the one place that picks a
// backend (the tool's entry points for now: BlueZ when asked for devices, the simulator only
// with --simulate), so it can follow the library's choice of backends by name.
struct ServeCentral {
    std::shared_ptr<BleCentral> central;
    std::vector<web::WearerOptions> wearers;
};

ServeCentral makeServeCentral(const ServeArgs& a, const std::shared_ptr<RunLoop>& loop) {
    ServeCentral out;
    if (a.simulate) {
        sim::SessionOptions session;
        try {
            session.motion.segments = sim::parseScenario(a.scenario.empty() ? dayScenario() : a.scenario);
        } catch (const std::invalid_argument& e) {
            throw UsageError(std::string("--scenario: ") + e.what());
        }
        auto central = makeCentral(kSimulatedBackend, loop).simulated;
        for (int k = 1; k <= a.wearers; ++k) {
            linksim::VirtualRecorderOptions r;
            char address[32];
            std::snprintf(address, sizeof address, "00:5A:51:00:01:%02d", k);
            r.identifier = address;
            r.serial = 100 + k;
            r.session = session;
            r.session.motion.seed = a.seed + static_cast<std::uint64_t>(k - 1);
            r.session.restingHeartRate = a.heartRate + 7.0 * (k - 1);
            if (k == 1 && a.variability >= 0) r.session.variability = a.variability;
            if (a.pvc >= 0) r.session.pvcProbability = a.pvc;
            if (k == 1 && !a.drop.empty()) {
                double after = 0, away = 0;
                if (std::sscanf(a.drop.c_str(), "%lf:%lf", &after, &away) != 2 || after < 0 || away < 0)
                    throw UsageError("--simulate-drop: give AFTER:AWAY in seconds, e.g. 20:5");
                r.dropLinkAfter = std::chrono::milliseconds(static_cast<long long>(after * 1000));
                r.awayAfterDrop = std::chrono::milliseconds(static_cast<long long>(away * 1000));
            }
            if (k == 1 && !a.silence.empty()) {
                double after = 0, length = 0;
                if (std::sscanf(a.silence.c_str(), "%lf:%lf", &after, &length) != 2 || after < 0 || length < 0)
                    throw UsageError("--simulate-silence: give AFTER:FOR in seconds, e.g. 30:5");
                r.silentAfter = std::chrono::milliseconds(static_cast<long long>(after * 1000));
                r.silentFor = std::chrono::milliseconds(static_cast<long long>(length * 1000));
            }
            central->addRecorder(r);
            out.wearers.push_back({"w" + std::to_string(k), "Wearer " + std::to_string(k), address});
        }
        out.central = central;
        return out;
    }
    // The real backend only: without Bluetooth there is no monitor of a recorder, never a
    // simulated stand-in.
    MadeCentral made = makeCentral(kBluezBackend, loop);
    if (!made) throw std::runtime_error(made.backend.detail + " (--simulate for simulated wearers)");
    out.central = made.central;
    int k = 0;
    for (const std::string& d : a.devices) {
        const auto eq = d.find('=');
        const std::string address = d.substr(0, eq);
        const std::string name = eq == std::string::npos ? address : d.substr(eq + 1);
        out.wearers.push_back({"w" + std::to_string(++k), name, address});
    }
    return out;
}

void runServe(const ServeArgs& a) {
    const ui::CairoCachesRelease release;  // the reports it draws: declared first, goes last
    if (!a.simulate && a.devices.empty())
        throw UsageError("serve: give --simulate (simulated wearers) or --device ADDRESS (a recorder)");
    if (a.simulate && !a.devices.empty())
        throw UsageError("serve: --device names a real recorder; it does not go with --simulate");
    const auto [host, port] = splitListen(a.listen);
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    setLogLevel(spdlog::level::warn);  // the link's chatter stays out of the terminal; the page shows the events

    auto loop = std::make_shared<web::WebRunLoop>();
    Platform platform = Platform::installed();
    platform.runLoop = loop;
    platform.clock = std::make_shared<SystemClock>();
    ServeCentral source = makeServeCentral(a, loop);
    auto hub = BleCentralHub::create(source.central, loop);
    platform.bleCentral = source.central;
    ScopedPlatform installed(platform);

    web::MonitorOptions options;
    options.address = host;
    options.port = port;
    options.token = a.token;
    options.maxClients = static_cast<std::size_t>(a.maxClients);
    web::MonitorServer server(*loop, options, platform);
    for (web::WearerOptions w : source.wearers) {
        w.clinical = a.beats == "clinical";
        w.rhythm = a.rhythm;
        server.addWearer(w, hub->makeCentral());
    }
    if (auto why = server.start()) throw std::runtime_error(*why);

    std::string url = server.url();
    if (host == "0.0.0.0" || host == "::") {
        // Every address of the machine: name it as others reach it.
        char name[256] = "this-machine";
        ::gethostname(name, sizeof name - 1);
        const auto rest = url.find(':', 7);
        const auto close = url.find(']');
        url = "http://" + std::string(name) + url.substr(close != std::string::npos ? close + 1 : rest);
    }
    std::printf("zqecg: monitor at %s\n", url.c_str());
    if (!server.token().empty())
        std::printf("zqecg: access token %s (every request needs it)\n", server.token().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "zqecg: %zu wearer%s; Ctrl-C ends (running recordings end with their summaries)\n",
                 source.wearers.size(), source.wearers.size() == 1 ? "" : "s");

    const char owner = 0;
    auto finish = [&] {
        server.shutdown();
        loop->postAfter(std::chrono::milliseconds(300), &owner, [&] { loop->stop(); });
    };
    boost::asio::signal_set signals(loop->context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) finish();
    });
    if (a.seconds > 0) loop->postAfter(std::chrono::milliseconds(static_cast<long long>(a.seconds * 1000)), &owner, finish);
    loop->run();
    signals.cancel();
    loop->cancelAll(&owner);
}

Registration serveReg([](CommandLine& app) {
    auto a = std::make_shared<ServeArgs>();
    auto cmd = app.add_subcommand("serve", "The live monitor in the browser: HTTP and WebSocket on one port");
    cmd.add_option("--listen", a->listen, "ADDRESS:PORT to listen on (default 127.0.0.1:8080; port 0: any free one)");
    cmd.add_flag("--simulate", a->simulate, "Simulated wearers through one central");
    addNumber(cmd, "--wearers", a->wearers, "Simulated wearers (default 1)", between(1, 16)).needs("--simulate");
    cmd.add_option("--scenario", a->scenario, "Segments ACTIVITY:SECONDS[@STEPS_PER_MIN] (default: a day)").needs("--simulate");
    addNumber(cmd, "--seed", a->seed, "Random seed of the first wearer (the others count on)", nonNegative()).needs("--simulate");
    addNumber(cmd, "--heart-rate", a->heartRate, "Resting heart rate of the first wearer (the others 7 higher each)",
              between(30, 180))
        .needs("--simulate");
    cmd.add_option("--simulate-drop", a->drop, "The first wearer's link drops after AFTER s, away AWAY s")
        .type_name("AFTER:AWAY")
        .needs("--simulate");
    cmd.add_option("--simulate-silence", a->silence, "The first wearer's stream stops after AFTER s for FOR s (a stall)")
        .type_name("AFTER:FOR")
        .needs("--simulate");
    addNumber(cmd, "--simulate-variability", a->variability,
              "The first wearer's RR standard deviation as a fraction of RR (default 0.02; 0.2 and more is "
              "irregular as atrial fibrillation)",
              between(0, 0.5))
        .needs("--simulate");
    addNumber(cmd, "--simulate-pvc", a->pvc, "The simulated wearers' chance that a beat is premature ventricular (default 0.01)",
              between(0, 0.5))
        .needs("--simulate");
    cmd.add_option("--beats", a->beats,
                   "engine (default) or clinical: the page also shows the clinical layer's class of each beat and the "
                   "VEB and SVEB burden")
        .check(Check::oneOf({"engine", "clinical"}));
    cmd.add_flag("--rhythm", a->rhythm, "Run the live AF monitor: the page shows AF while an episode is open");
    cmd.add_option("--device", a->devices, "A recorder's address, optionally =NAME (repeat for more wearers)")
        .type_name("ADDRESS[=NAME]");
    cmd.add_option("--token", a->token, "Access token (default: none on loopback, a generated one elsewhere)");
    addNumber(cmd, "--for", a->seconds, "Stop after this many seconds (default: until Ctrl-C)", nonNegative());
    addNumber(cmd, "--max-clients", a->maxClients, "Connections at most (default 64)", between(1, 4096));
    cmd.callback([a] { runServe(*a); });
});

}  // namespace
}  // namespace zq::tool
