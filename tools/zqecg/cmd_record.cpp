// zqecg record: a recording into documents/NAME.bin with the last-record summary; one line a
// second while it runs and the summary at the end.
//
// --simulate alone: the kit's processor and file manager fed straight from a simulated session.
// --device ADDRESS: through the whole kit (scan, connect, record, reconnect after a loss) on
// BlueZ, or on the simulated recorders with --simulate (without Bluetooth and without --simulate
// it fails with what to do, never records a simulator).
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Command.h"
#include "LinkBackend.h"
#include "OptionChecks.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/sdk/ZQEcgKit.h"
#include "zqecg/platform/UserDefaultsKeys.h"
#include "zqecg/profile/UserModelProfile.h"
#include "zqecg/profile/ZqUserModel.h"
#include "zqecg/sim/SessionSimulator.h"
#include "zqecg/storage/LastRecordSummary.h"
#include "zqecg/storage/RecordName.h"
#include "zqecg/storage/ZqFileManager.h"

namespace zq::tool {
namespace {

struct RecordArgs {
    bool simulate = false;
    std::string device;
    std::string scenario = "stand:60";
    std::string name;
    double seconds = 0;  // 0: the whole scenario
    bool realtime = false;
    std::uint64_t seed = 1;
    double heartRate = 64;
};

std::atomic<bool> stopRequested{false};
extern "C" void requestStop(int) { stopRequested = true; }


void line(const char* fmt, auto... args) {
    if constexpr (sizeof...(args) == 0) std::fputs(fmt, stdout); else std::printf(fmt, args...);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw std::runtime_error("cannot write standard output");
}

// The live line of one second: the latest result, or dashes before the first one.
void secondLine(long long second, const ZQResult* last) {
    if (last)
        line("%lld\t%d\t%d\t%s\t%d\t%d\n", second, last->heartRate, last->rrInterval, stateName(last->motionState),
             std::max(last->totalStep, 0), last->battery);
    else
        line("%lld\t-\t-\t-\t-\t-\n", second);
}

sim::SessionOptions sessionOptions(const RecordArgs& a) {
    sim::SessionOptions options;
    try {
        options.motion.segments = sim::parseScenario(a.scenario);
    } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(std::string("--scenario: ") + e.what());
    }
    options.motion.seed = a.seed;
    options.restingHeartRate = a.heartRate;
    return options;
}

void printSummary(const Platform& platform) {
    const ZQLastFileInfo info = readLastFileInfo(*platform.userDefaults, platform.directories->documentsDirectory());
    line("last record\t%s\n", info.filePath.c_str());
    line("start\t%" PRId64 " ms\tduration\t%" PRId64 " s\n", info.recordStartTime, info.recordDuration);
    line("heart rate\tmin %d\tavg %d\tmax %d\tsteps\t%d\n", info.minHR, info.avgHR, info.maxHR, info.totalStepNum);
}

bool sameAddress(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Through the kit: find the recorder, connect, record while the kit reconnects after losses.
void runKitRecord(const RecordArgs& a) {
    const sim::SessionOptions options = sessionOptions(a);
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    setLogLevel(spdlog::level::err);

    LinkBackend backend({.simulate = a.simulate, .realtime = a.realtime, .session = options});
    const Platform& platform = backend.platform();
    auto kit = ZQEcgKit::create();
    ZQResult last;
    bool haveResult = false;
    long long frames = 0, printed = 0;
    auto delegate = std::make_shared<ZQEcgDelegate>();
    delegate->fetchZqOriginalData = [&](std::span<const std::uint8_t> n) { frames += n.size() == 64; };
    delegate->fetchZqCalResult = [&](const ZQResult& r) {
        last = r;
        haveResult = true;
    };
    kit->setDelegate(delegate);

    constexpr double kFindSeconds = 30, kConnectSeconds = 45;
    bool connecting = false, recording = false, everConnected = false, finishing = false, disconnectedAtEnd = false;
    double connectStarted = 0, finishStarted = 0;
    int losses = 0, reconnections = 0;
    std::string failure;

    platform.runLoop->post([&] {
        kit->scanForPeripherals([&](const std::optional<ZqEcgDeviceModel>& m, const std::optional<ZqBleError>& e) {
            const CentralTap::Discovery* d = backend.tap().current();
            if (e && e->code == 1) {
                failure = "Bluetooth is not on (" + e->msg + ")";
            } else if (e && d && sameAddress(d->peripheral->identifier(), a.device) && !connecting) {
                failure = a.device + " is not a designated recorder: " + describe(*e);
            } else if (m && !connecting && sameAddress(m->peripheral->identifier(), a.device)) {
                connecting = true;
                connectStarted = backend.loopSeconds();
                std::fprintf(stderr, "zqecg: found %s (device number %s, model %s); connecting\n",
                             m->peripheral->identifier().c_str(), m->currentDeviceNo.c_str(), m->hardwareVersion.c_str());
                kit->connectPeripheral(
                    m->peripheral,
                    [&] {
                        everConnected = true;
                        if (finishing) return;
                        if (!recording) {
                            kit->startRecordWithFileName(a.name);
                            recording = true;
                            std::fprintf(stderr, "zqecg: connected; recording %s\n", a.name.c_str());
                            line("time\theart rate\tRR ms\tmotion\tsteps\tbattery\n");
                        } else {
                            ++reconnections;
                            std::fprintf(stderr, "zqecg: reconnected\n");
                        }
                    },
                    [&] {
                        if (finishing) {
                            disconnectedAtEnd = true;
                            return;
                        }
                        ++losses;
                        std::fprintf(stderr, "zqecg: the link was lost; the kit reconnects\n");
                    },
                    [&] {
                        if (!finishing) std::fprintf(stderr, "zqecg: a connection attempt failed\n");
                    });
            }
        });
    });

    auto finish = [&] {
        finishing = true;
        finishStarted = backend.loopSeconds();
        if (recording) kit->endRedcord();
        kit->cancelPeripheral();
    };
    backend.run([&] {
        const double now = backend.loopSeconds();
        const long long second = frames * 6 / 100;  // 60 ms a frame
        if (recording && second > printed && !finishing) {
            printed = second;
            secondLine(second, haveResult ? &last : nullptr);
        }
        // The link ends (reported by the kit), then so do we; a request never answered ends silently.
        if (finishing) return everConnected && !disconnectedAtEnd && now - finishStarted < 5;
        if (!failure.empty() || stopRequested) {
            finish();
        } else if (!connecting && now > kFindSeconds) {
            failure = a.device + " was not found (scanned for " + std::to_string(static_cast<int>(kFindSeconds)) + " s)";
            finish();
        } else if (connecting && !everConnected && now - connectStarted > kConnectSeconds) {
            failure = "could not connect to " + a.device;
            finish();
        } else if (everConnected && !kit->bleManager().currentPeripheral()) {
            failure = "the recorder did not come back within 30 s; the recording ends";
            finish();
        } else if (recording && a.seconds > 0 && frames * 0.06 >= a.seconds) {
            finish();
        } else if (recording && backend.designated() && backend.designated()->signalDone()) {
            finish();
        }
        return true;
    });

    if (recording || everConnected) {
        if (!platform.userDefaults->synchronize())
            std::fprintf(stderr, "zqecg: the last-record summary could not be saved (see the log above)\n");
        printSummary(platform);
        line("link\tlosses %d\treconnections %d\n", losses, reconnections);
    }
    if (!failure.empty()) throw std::runtime_error(failure);
}

void runRecord(const RecordArgs& a) {
    if (auto why = recordNameProblem(a.name)) throw CLI::ValidationError("--name: " + *why);
    if (!a.device.empty()) return runKitRecord(a);
    if (!a.simulate)
        throw CLI::ValidationError("record: give --device ADDRESS (a recorder), or --simulate for a simulated one");

    sim::SessionOptions options = sessionOptions(a);
    if (a.seconds > 0) {  // cut the scenario at N seconds
        double left = a.seconds;
        std::vector<sim::MotionSegment> cut;
        for (sim::MotionSegment s : options.motion.segments) {
            if (left <= 0) break;
            s.seconds = std::min(s.seconds, left);
            left -= s.seconds;
            cut.push_back(s);
        }
        options.motion.segments = cut;
    }

    // A full disk or a file-size limit must be a failed write, not the end of the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    const Platform platform = Platform::installed();
    auto files = std::make_shared<ZqFileManager>(platform.directories, platform.clock);
    ZqBleProcessor processor(std::make_shared<ZqBleQueues>());
    processor.setUserDefaults(platform.userDefaults);
    processor.setRecordSink(files);
    processor.setProfileSource(userModelProfileSource());

    ZQResult last;
    bool haveResult = false;
    auto delegate = std::make_shared<ZqBleDelegate>();
    delegate->fetchCalResult = [&](const ZQResult& r) {
        last = r;
        haveResult = true;
    };
    processor.setDelegate(delegate);

    // The facade's part of starting: the name, and the start time for a new record file.
    files->setFileName(a.name);
    const auto path = files->recordFilePath();
    std::error_code ec;
    if (path && !std::filesystem::exists(*path, ec)) {
        const std::int64_t startMs = platform.clock->secondsSince1970() * 1000;
        updateLastRecordSummary(*platform.userDefaults,
                                [&](nlohmann::json& s) { s[userdefaults::summary::kStartTime] = std::to_string(startMs); });
    }
    processor.startRecord();
    if (path) std::fprintf(stderr, "zqecg: recording %s\n", path->string().c_str());
    line("time\theart rate\tRR ms\tmotion\tsteps\tbattery\n");

    sim::SessionSimulator session(options);
    const auto started = std::chrono::steady_clock::now();
    long long frames = 0;
    long long printed = 0;
    for (auto n = session.nextNotification(); !n.empty() && !stopRequested; n = session.nextNotification()) {
        if (n.size() == 64) {
            ++frames;
            if (a.realtime) std::this_thread::sleep_until(started + std::chrono::microseconds(frames * 60000));
        }
        processor.processBleData(n);
        const long long second = frames * 6 / 100;  // 60 ms a frame
        if (second > printed) {
            printed = second;
            secondLine(second, haveResult ? &last : nullptr);
        }
    }

    // The facade's part of ending (the duration), then the processor's.
    const long long duration = frames * 6 / 100;
    updateLastRecordSummary(*platform.userDefaults,
                            [&](nlohmann::json& s) { s[userdefaults::summary::kRecordCount] = std::to_string(duration); });
    processor.endRecord();
    if (!platform.userDefaults->synchronize())
        std::fprintf(stderr, "zqecg: the last-record summary could not be saved (see the log above)\n");

    printSummary(platform);
    if (const auto lost = files->lostNotifications())
        std::fprintf(stderr, "zqecg: %llu notifications could not be stored\n", static_cast<unsigned long long>(lost));
}

Registration recordReg([](CLI::App& app) {
    auto a = std::make_shared<RecordArgs>();
    auto* cmd = app.add_subcommand("record", "Record a session into the documents directory (NAME.bin) with its summary");
    cmd->add_option("--device", a->device, "The recorder's address (zqecg scan lists them); through the whole kit")
        ->type_name("ADDRESS");
    cmd->add_flag("--simulate", a->simulate, "From a simulated recorder");
    cmd->add_option("--scenario", a->scenario, "Segments ACTIVITY:SECONDS[@STEPS_PER_MIN] (default stand:60)");
    cmd->add_option("--name", a->name, "Record name (the file is NAME.bin)")->required();
    cmd->add_option("--seconds", a->seconds, "Stop after this many seconds")->check(CLI::Range(0.0, 7.0 * 86400));
    cmd->add_flag("--realtime", a->realtime, "At the recorder's pace (default: as fast as it goes)");
    cmd->add_option("--seed", a->seed, "Random seed of the simulation");
    cmd->add_option("--heart-rate", a->heartRate, "Resting heart rate, beats per minute")->check(CLI::Range(30.0, 200.0));
    cmd->callback([a] { runRecord(*a); });
});

}  // namespace
}  // namespace zq::tool
