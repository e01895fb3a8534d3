// zqecg record: a recording into documents/NAME.bin with the last-record summary; one line a
// second of recorded frames while it runs and the summary at the end. The recording starts
// once the stream has passed the processor's start gate, so that it holds what was asked; the
// record file is opened (and locked against a second writer) before anything starts.
//
// --simulate alone: the kit's processor and file manager fed straight from a simulated session.
// --device ADDRESS: through the whole kit (scan, connect, record, reconnect after a loss) on
// BlueZ, or on the simulated recorders with --simulate (without Bluetooth and without --simulate
// it fails with what to do, never records a simulator).
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Command.h"
#include "LinkBackend.h"
#include "OptionChecks.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/pipeline/ResultNames.h"
#include "RecordUpload.h"
#include "RecordFacts.h"
#include "zqecg/link/ZqBLEManager.h"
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
#include "zqecg/storage/RecordReplay.h"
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
    std::string beats = "engine";
    bool clinical = false;  // --beats clinical
};

std::atomic<bool> stopRequested{false};
extern "C" void requestStop(int) { stopRequested = true; }

// The simulated recorder streams this much before the scenario, so that the record can hold all
// of it: the processor stores nothing before 5 s of stream (or a heart rate).
constexpr double kLeadInSeconds = 6;

void line(const char* fmt, auto... args) {
    if constexpr (sizeof...(args) == 0) std::fputs(fmt, stdout); else std::printf(fmt, args...);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw std::runtime_error("cannot write standard output");
}

// The live line of one second: the latest result, or dashes before the first one.
void secondLine(long long second, const ZQResult* last) {
    if (last)
        line("%lld\t%d\t%d\t%s\t%d\t%d\n", second, last->heartRate, last->rrInterval, std::string(motionStateName(last->motionState)).c_str(),
             std::max(last->totalStep, 0), last->battery);
    else
        line("%lld\t-\t-\t-\t-\t-\n", second);
}

sim::SessionOptions sessionOptions(const RecordArgs& a) {
    sim::SessionOptions options;
    try {
        options.motion.segments = sim::parseScenario(a.scenario);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--scenario: ") + e.what());
    }
    options.motion.seed = a.seed;
    options.restingHeartRate = a.heartRate;
    return options;
}

// What the recording is to hold: --seconds, or for a simulated recorder without it the whole
// scenario (0: until stopped).
double recordSeconds(const RecordArgs& a, const sim::SessionOptions& options) {
    if (a.seconds > 0) return a.seconds;
    if (!a.simulate && !a.device.empty()) return 0;
    double total = 0;
    for (const auto& s : options.motion.segments) total += s.seconds;
    return total;
}

// The simulated session: the scenario cut at (or its last segment continued to) the seconds
// to record, after the lead-in.
sim::SessionOptions simulatedSession(sim::SessionOptions options, double seconds) {
    double left = seconds;
    std::vector<sim::MotionSegment> cut;
    for (sim::MotionSegment s : options.motion.segments) {
        if (left <= 0) break;
        s.seconds = std::min(s.seconds, left);
        left -= s.seconds;
        cut.push_back(s);
    }
    if (left > 0) cut.back().seconds += left;
    cut.front().seconds += kLeadInSeconds;
    options.motion.segments = cut;
    return options;
}

// Frames that hold at least this many seconds.
std::uint64_t framesFor(double seconds) {
    return seconds > 0 ? static_cast<std::uint64_t>(std::ceil(seconds / kFrameSeconds - 1e-9)) : 0;
}

// The record file, opened (and locked against a second writer) before anything is recorded.
// Returns whether it is new, which decides the summary's start time.
bool openRecordFile(ZqFileManager& files, const std::string& name) {
    files.setFileName(name);
    const auto path = files.recordFilePath();
    if (!path) throw UsageError("--name: " + files.storeProblem().value_or("refused"));
    std::error_code ec;
    const bool fresh = !std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
    if (!files.statusOriFileWrite())
        throw std::runtime_error("cannot record into " + path->string() + ": " +
                                 files.storeProblem().value_or("it cannot be opened"));
    return fresh;
}

// The record file this command created up front goes again when the recording never started.
void dropUnusedRecordFile(ZqFileManager& files, bool fresh, bool started) {
    if (!fresh || started) return;
    if (RecordFileHandle* h = files.statusOriFileWrite(); h && h->size() == 0) {
        std::error_code ec;
        std::filesystem::remove(h->path(), ec);  // while still holding its lock
    }
    files.clearFile();
}

void storeStartTime(const Platform& platform) {
    const std::int64_t startMs = platform.clock->secondsSince1970() * 1000;
    updateLastRecordSummary(*platform.userDefaults,
                            [&](nlohmann::json& s) { s[userdefaults::summary::kStartTime] = std::to_string(startMs); });
}

void sayWaitingForGate() {
    std::fprintf(stderr, "zqecg: waiting for the stream to pass the start gate (5 s of stream or a heart rate); "
                         "the recording starts then\n");
}

// The end of a recording: the summary (its duration is the file's, as `records` gives it), what
// this recording stored and lost, and the failures: fewer seconds than asked is said, lost
// notifications make the command fail.
void finishRecording(const Platform& platform, const ZqFileManager& files, double askedSeconds, bool started,
                     const char* stoppedBy) {
    if (!platform.userDefaults->synchronize())
        std::fprintf(stderr, "zqecg: the last-record summary could not be saved (see the log above)\n");
    const ZQLastFileInfo info = readLastFileInfo(*platform.userDefaults, platform.directories->documentsDirectory());
    std::optional<RecordFacts> facts;
    std::error_code ec;
    if (!info.filePath.empty() && std::filesystem::is_regular_file(info.filePath, ec))
        facts = readRecordFacts(info.filePath);
    line("last record\t%s\n", info.filePath.c_str());
    if (facts)
        line("start\t%" PRId64 " ms\tduration\t%.2f s\n", info.recordStartTime, facts->seconds());
    else
        line("start\t%" PRId64 " ms\tduration\t%" PRId64 " s\n", info.recordStartTime, info.recordDuration);
    line("heart rate\tmin %d\tavg %d\tmax %d\tsteps\t%d\n", info.minHR, info.avgHR, info.maxHR, info.totalStepNum);

    const ZqFileManager::RecordTally tally = files.recordTally();
    const double stored = static_cast<double>(tally.storedFrames) * kFrameSeconds;
    line("this recording\tstored %.2f s\tlost %llu notifications\n", stored,
         static_cast<unsigned long long>(tally.lostNotifications));
    if (!started)
        std::fprintf(stderr, "zqecg: %s before the stream passed the start gate; nothing was recorded\n", stoppedBy);
    else if (askedSeconds > 0 && tally.storedFrames < framesFor(askedSeconds))
        std::fprintf(stderr, "zqecg: %s: this recording holds %.2f s of the %.2f s asked\n", stoppedBy, stored,
                     askedSeconds);
    if (tally.lostNotifications > 0)
        throw std::runtime_error(std::to_string(tally.lostNotifications) +
                                 " notifications could not be stored (" +
                                 files.storeProblem().value_or("see the log above") + ")");
}

// The clinical layer's view of the recording (see the README, "Beat analysis beyond the engine").
void clinicalLine(const clinical::BeatCounts& c) {
    line("clinical burden\tVEB %.2f %%\tSVEB %.2f %%\tbeats %lld\tV %lld\tS %lld\tcoverage %.2f %%\n", c.vebBurden(),
         c.svebBurden(), static_cast<long long>(c.beats()), static_cast<long long>(c.byClass[2]),
         static_cast<long long>(c.byClass[1]), 100.0 * c.quality.coverage());
}

bool sameAddress(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Through the kit: find the recorder, connect, record while the kit reconnects after losses.
void runKitRecord(const RecordArgs& a) {
    const sim::SessionOptions scenario = sessionOptions(a);
    const double asked = recordSeconds(a, scenario);
    const std::uint64_t targetFrames = framesFor(asked);
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    setLogLevel(spdlog::level::err);

    LinkBackend backend({.simulate = a.simulate,
                         .realtime = a.realtime,
                         .session = asked > 0 ? simulatedSession(scenario, asked) : scenario});
    const Platform& platform = backend.platform();
    auto files = std::make_shared<ZqFileManager>(platform.directories, platform.clock);
    const bool fresh = openRecordFile(*files, a.name);
    ZqBLEManager::Collaborators link;
    link.central = platform.bleCentral;
    link.runLoop = platform.runLoop;
    link.userDefaults = platform.userDefaults;
    link.fileManager = files;
    link.profileSource = userModelProfileSource();
    ZQEcgKit::Collaborators parts;
    parts.manager = ZqBLEManager::create(std::move(link));
    parts.userDefaults = platform.userDefaults;
    parts.directories = platform.directories;
    parts.clock = platform.clock;
    auto kit = ZQEcgKit::create(std::move(parts));
    kit->setClinicalAnalysisEnabled(a.clinical);

    ZQResult last;
    bool haveResult = false;
    long long printed = 0;
    bool connecting = false, awaitingGate = false, recording = false, recordingEnded = false;
    bool everConnected = false, finishing = false, disconnectedAtEnd = false;
    double connectStarted = 0, finishStarted = 0;
    int losses = 0, reconnections = 0;
    std::string failure;
    const char* stoppedBy = "stopped";

    auto endRecording = [&] {
        if (!recording || recordingEnded) return;
        recordingEnded = true;
        kit->endRedcord();
    };
    auto delegate = std::make_shared<ZQEcgDelegate>();
    // Told of each notification before the kit processes it: the recording starts where the
    // next notification is stored, and ends where the asked frames are in the file.
    delegate->fetchZqOriginalData = [&](std::span<const std::uint8_t>) {
        if (awaitingGate && kit->bleManager().hasBleProcessor() && kit->bleManager().bleProcessor().pastStartGate()) {
            awaitingGate = false;
            kit->startRecordWithFileName(a.name);
            if (fresh) storeStartTime(platform);  // the record starts now, not when the file was opened
            recording = true;
            std::fprintf(stderr, "zqecg: recording %s\n", a.name.c_str());
            line("time\theart rate\tRR ms\tmotion\tsteps\tbattery\n");
        } else if (recording && !recordingEnded && targetFrames > 0 && files->recordTally().storedFrames >= targetFrames) {
            stoppedBy = "done";
            endRecording();
        }
    };
    delegate->fetchZqCalResult = [&](const ZQResult& r) {
        last = r;
        haveResult = true;
    };
    kit->setDelegate(delegate);

    constexpr double kFindSeconds = 30, kConnectSeconds = 45;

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
                        const bool first = !everConnected;
                        everConnected = true;
                        if (finishing) return;
                        if (first) {
                            awaitingGate = true;
                            std::fprintf(stderr, "zqecg: connected\n");
                            sayWaitingForGate();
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
        endRecording();
        kit->cancelPeripheral();
    };
    backend.run([&] {
        const double now = backend.loopSeconds();
        // The time column: seconds of frames in the record so far.
        const auto second = static_cast<long long>(wholeSecondsOfFrames(files->recordTally().storedFrames));
        if (recording && second > printed && !finishing) {
            printed = second;
            secondLine(second, haveResult ? &last : nullptr);
        }
        // The link ends (reported by the kit), then so do we; a request never answered ends silently.
        if (finishing) return everConnected && !disconnectedAtEnd && now - finishStarted < 5;
        if (!failure.empty()) {
            stoppedBy = "the recording failed";
            finish();
        } else if (stopRequested) {
            stoppedBy = "interrupted";
            finish();
        } else if (recordingEnded) {
            finish();
        } else if (!connecting && now > kFindSeconds) {
            failure = a.device + " was not found (scanned for " + std::to_string(static_cast<int>(kFindSeconds)) + " s)";
            finish();
        } else if (connecting && !everConnected && now - connectStarted > kConnectSeconds) {
            failure = "could not connect to " + a.device;
            finish();
        } else if (everConnected && !kit->bleManager().currentPeripheral()) {
            failure = "the recorder did not come back within 30 s; the recording ends";
            stoppedBy = "the link was lost";
            finish();
        } else if (everConnected && backend.designated() && backend.designated()->signalDone()) {
            stoppedBy = "the simulated recorder's session ended";
            finish();
        }
        return true;
    });

    dropUnusedRecordFile(*files, fresh, recording);
    if (recording || everConnected) {
        try {
            finishRecording(platform, *files, asked, recording, stoppedBy);
        } catch (const std::exception& e) {
            if (failure.empty()) throw;
            std::fprintf(stderr, "zqecg: %s\n", e.what());
        }
        line("link\tlosses %d\treconnections %d\n", losses, reconnections);
        if (a.clinical && recording) clinicalLine(kit->clinicalSummary());
    }
    if (recording) uploadFinishedRecord(a.name);
    if (!failure.empty()) throw std::runtime_error(failure);
}

void runRecord(const RecordArgs& a) {
    if (const Status named = checkRecordName(a.name); !named.ok()) throw UsageError("--name: " + named.message());
    if (!a.device.empty()) return runKitRecord(a);
    if (!a.simulate)
        throw UsageError("record: give --device ADDRESS (a recorder), or --simulate for a simulated one");

    const sim::SessionOptions scenario = sessionOptions(a);
    const double asked = recordSeconds(a, scenario);
    const std::uint64_t targetFrames = framesFor(asked);

    // A full disk or a file-size limit must be a failed write, not the end of the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    const Platform platform = Platform::installed();
    auto files = std::make_shared<ZqFileManager>(platform.directories, platform.clock);
    const bool fresh = openRecordFile(*files, a.name);
    // The simulated recorder's stream through a processor of its own, as a record is replayed,
    // but with the platform's user defaults (the summary goes there) and into the record file.
    RecordReplay replay({.profile = userModelProfileSource(), .userDefaults = platform.userDefaults});
    ZqBleProcessor& processor = replay.processor();
    processor.setRecordSink(files);
    const ResultTally& results = replay.tally();
    processor.setClinicalAnalysisEnabled(a.clinical);

    sim::SessionSimulator session(simulatedSession(scenario, asked));
    const auto started = std::chrono::steady_clock::now();
    long long streamFrames = 0;
    long long printed = 0;
    bool recording = false;
    const char* stoppedBy = "the simulated session ended";
    sayWaitingForGate();
    for (auto n = session.nextNotification(); !n.empty(); n = session.nextNotification()) {
        if (stopRequested) {
            stoppedBy = "interrupted";
            break;
        }
        if (n.size() == 64) {
            ++streamFrames;
            if (a.realtime) std::this_thread::sleep_until(started + std::chrono::microseconds(streamFrames * 60000));
        }
        if (!recording && processor.pastStartGate()) {
            // The facade's part of starting (the start time of a new record file), then the
            // processor's: from this notification on, every one is stored.
            if (fresh) storeStartTime(platform);
            processor.startRecord();
            recording = true;
            std::fprintf(stderr, "zqecg: recording %s\n", files->recordFilePath()->string().c_str());
            line("time\theart rate\tRR ms\tmotion\tsteps\tbattery\n");
        }
        processor.processBleData(n);
        if (!recording) continue;
        const std::uint64_t stored = files->recordTally().storedFrames;
        const auto second = static_cast<long long>(wholeSecondsOfFrames(stored));
        if (second > printed) {
            printed = second;
            secondLine(second, results.results ? &results.last : nullptr);
        }
        if (stored >= targetFrames) {
            stoppedBy = "done";
            break;
        }
    }

    // The facade's part of ending (this recording's duration), then the processor's.
    const auto duration =
        static_cast<long long>(static_cast<double>(files->recordTally().storedFrames) * kFrameSeconds);
    if (recording) {
        updateLastRecordSummary(*platform.userDefaults, [&](nlohmann::json& s) {
            s[userdefaults::summary::kRecordCount] = std::to_string(duration);
        });
        processor.endRecord();
    } else {
        dropUnusedRecordFile(*files, fresh, recording);  // stopped before the gate: no record
    }
    try {
        finishRecording(platform, *files, asked, recording, stoppedBy);
    } catch (...) {
        // A recording that lost notifications still ends as a record: it goes the upload's way too.
        if (recording) uploadFinishedRecord(a.name);
        throw;
    }
    if (a.clinical) {
        // The clinical layer's view of the recording (see the README, "Beat analysis beyond the engine").
        processor.finishClinicalAnalysis();
        clinicalLine(processor.clinicalSummary());
    }
    if (recording) uploadFinishedRecord(a.name);
}

Registration recordReg([](CommandLine& app) {
    auto a = std::make_shared<RecordArgs>();
    auto cmd = app.add_subcommand("record", "Record a session into the documents directory (NAME.bin) with its summary");
    cmd.add_option("--device", a->device, "The recorder's address (zqecg scan lists them); through the whole kit")
        .type_name("ADDRESS");
    cmd.add_flag("--simulate", a->simulate, "From a simulated recorder");
    cmd.add_option("--scenario", a->scenario, "Segments ACTIVITY:SECONDS[@STEPS_PER_MIN] (default stand:60)");
    cmd.add_option("--name", a->name, "Record name (the file is NAME.bin)").required();
    addNumber(cmd, "--seconds", a->seconds, "Record this many seconds of frames (0: the scenario, or until Ctrl-C)",
              between(0, 7.0 * 86400));
    cmd.add_flag("--realtime", a->realtime, "At the recorder's pace (default: as fast as it goes)");
    addNumber(cmd, "--seed", a->seed, "Random seed of the simulation", nonNegative());
    addNumber(cmd, "--heart-rate", a->heartRate, "Resting heart rate, beats per minute", between(30, 200));
    cmd.add_option("--beats", a->beats,
                   "engine (default) or clinical: the summary also gives the clinical layer's VEB and SVEB burden")
        .check(Check::oneOf({"engine", "clinical"}));
    cmd.callback([a] {
        a->clinical = a->beats == "clinical";
        runRecord(*a);
    });
});

}  // namespace
}  // namespace zq::tool
