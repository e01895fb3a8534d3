// zqecg demo: a whole session through the kit's facade against the simulated central. The kit
// is initialised with a demo profile, scans, finds two recorders (the designated one and one of
// another model, which the kit refuses), connects, records a few minutes of mixed activity with
// live figures, rides out one link loss (reconnected by the kit) and one stall, ends the
// recording and prints the last-record summary with the comparison against the simulator's
// truth.
//
// On a terminal one steady status line is redrawn in place, with events above it; --json
// writes one JSON object per line instead. Accelerated by default (20x on a terminal, as fast as
// it goes otherwise); --realtime runs the kit's real run loop at the recorder's own pace.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CheckedOutput.h"
#include "Command.h"
#include "OptionChecks.h"
#include "zqecg/clinical/AtrialActivity.h"
#include "zqecg/clinical/LiveAfMonitor.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/pipeline/ResultNames.h"
#include "RecordUpload.h"
#include "zqecg/profile/DefaultProfile.h"
#include "RecordFacts.h"
#include "zqecg/link/CentralBackends.h"
#include "zqecg/link/sim/SimulatedCentral.h"
#include "zqecg/platform/AsioRunLoop.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/ManualRunLoop.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/sdk/ZQEcgKit.h"
#include "zqecg/sim/Scenario.h"

namespace zq::tool {
namespace {

struct DemoArgs {
    bool json = false;
    bool realtime = false;
    double speed = -1;  // -1: 20 on a terminal, unlimited otherwise
    std::string scenario = "stand:40,walk:70@105,run:50@185,sit:30,lie:30";
    std::uint64_t seed = 1;
    bool rhythm = false;  // run the live AF monitor
    std::string beats = "engine";  // clinical: the facade runs the clinical layer
    bool clinical() const { return beats == "clinical"; }
};

// The clinical layer's figures of the record, as the JSON summary gives them.
nlohmann::json clinicalJson(const clinical::BeatCounts& c) {
    auto r2 = [](double v) { return std::round(v * 100) / 100; };
    return {{"beats", c.beats()},
            {"N", c.byClass[0]},
            {"S", c.byClass[1]},
            {"V", c.byClass[2]},
            {"F", c.byClass[3]},
            {"Q", c.byClass[4]},
            {"vebBurdenPercent", r2(c.vebBurden())},
            {"svebBurdenPercent", r2(c.svebBurden())},
            {"vCouplets", c.vCouplets},
            {"vRuns", c.vRuns},
            {"sCouplets", c.sCouplets},
            {"sRuns", c.sRuns},
            {"coveragePercent", r2(100.0 * c.quality.coverage())}};
}

std::atomic<bool> interrupted{false};
extern "C" void onInterrupt(int) { interrupted = true; }


struct Sample {
    double t;
    int heartRate;
    int motionState;
};

// The kit's results against the simulator's truth, compared as they come (a day's demo keeps
// no list of them): a result waits only until the truth of its second has been streamed.
class TruthComparison {
public:
    void add(const Sample& s) { waiting_.push_back(s); }
    // Compares every waiting result whose second's truth exists (all of them at the end).
    void compare(const sim::SessionSimulator& session);

    long hrCompared = 0, hrWithin5 = 0, stateCompared = 0, stateAgreed = 0;
    double hrError = 0;

private:
    std::deque<Sample> waiting_;
};

void TruthComparison::compare(const sim::SessionSimulator& session) {
    const std::vector<double>& heartRate = session.heartRatePerSecond();
    const std::vector<int>& activity = session.motionTruth().activity;
    while (!waiting_.empty()) {
        const Sample& s = waiting_.front();
        const auto sec = static_cast<std::size_t>(s.t);
        if (sec >= heartRate.size() && !session.done()) return;  // its truth is still to come
        if (sec < heartRate.size() && s.heartRate > 0 && s.t > 20.0) {
            const double e = std::fabs(s.heartRate - heartRate[sec]);
            hrError += e;
            ++hrCompared;
            hrWithin5 += e <= 5.0;
        }
        if (sec < activity.size()) {
            ++stateCompared;
            stateAgreed += s.motionState == activity[sec];
        }
        waiting_.pop_front();
    }
}

class Demo {
public:
    Demo(const DemoArgs& a, CheckedOutput& out)
        : a_(a), out_(out), tty_(!a.json && isatty(STDOUT_FILENO)),
          af_(a.rhythm ? std::make_shared<clinical::LiveAfMonitor>() : nullptr) {}

    void run();

private:
    void event(const std::string& text, nlohmann::json j);
    void status(bool force = false);
    void tick();  // every 200 ms of loop time
    void finish();
    void onResult(const ZQResult& r);
    double loopSeconds() const;  // since the demo began

    const DemoArgs& a_;
    CheckedOutput& out_;
    const bool tty_;
    Platform platform_;
    std::shared_ptr<ManualRunLoop> manual_;
    std::shared_ptr<linksim::SimulatedCentral> central_;
    linksim::VirtualRecorder* recorder_ = nullptr;
    std::shared_ptr<ZQEcgKit> kit_;
    std::shared_ptr<ZQEcgDelegate> delegate_;
    // --rhythm: the AF monitor, fed from the beat observer of the processor it was set on, or
    // with --beats clinical from the clinical layer's beats (its ectopic beats are not AF).
    std::shared_ptr<clinical::LiveAfMonitor> af_;
    const ZqBleProcessor* observed_ = nullptr;

    bool connecting_ = false, recording_ = false, done_ = false;
    std::optional<ZQResult> last_;
    long long frames_ = 0;
    long long lastStatusSecond_ = -1;
    TruthComparison truth_;
    std::string recordName_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

double Demo::loopSeconds() const {
    if (manual_) return static_cast<double>(manual_->now().count()) / 1000.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void Demo::event(const std::string& text, nlohmann::json j) {
    const double t = loopSeconds();
    if (a_.json) {
        j["t"] = std::round(t * 100) / 100;
        out_.write(j.dump() + "\n");
        return;
    }
    if (tty_) out_.write("\r\033[K");
    out_.print("%02d:%04.1f  %s\n", static_cast<int>(t) / 60, std::fmod(t, 60.0), text.c_str());
    if (tty_) status(true);
}

void Demo::status(bool force) {
    const long long second = static_cast<long long>(loopSeconds());
    if (!force && second == lastStatusSecond_) return;
    lastStatusSecond_ = second;
    const ZQResult r = last_.value_or(ZQResult{});
    auto num = [](int v) { return v >= 0 ? std::to_string(v) : std::string("-"); };
    if (a_.json) {
        nlohmann::json j{{"event", "status"},
                         {"t", second},
                         {"heartRate", r.heartRate},
                         {"rrInterval", r.rrInterval},
                         {"motionState", r.motionState},
                         {"steps", r.totalStep},
                         {"energy", std::round(std::max(r.totalEnergy, 0.0) * 1000) / 1000},
                         {"battery", r.battery},
                         {"recording", recording_}};
        if (af_) j["af"] = af_->afOpen();
        out_.write(j.dump() + "\n");
        return;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%02lld:%02lld  HR %3s bpm  RR %4s ms  %-8s  steps %5s  %7.2f kcal  battery %3s  %s%s",
                  second / 60, second % 60, num(r.heartRate).c_str(), num(r.rrInterval).c_str(),
                  r.motionState >= 0 ? std::string(motionStateName(r.motionState)).c_str() : "-", num(r.totalStep).c_str(),
                  std::max(r.totalEnergy, 0.0), num(r.battery).c_str(), recording_ ? "[recording]" : "",
                  af_ && af_->afOpen() ? "  AF" : "");
    if (tty_) {
        out_.print("\r\033[K%s", line);
    } else if (second % 10 == 0 || force) {
        out_.print("%s\n", line);
    }
}

void Demo::onResult(const ZQResult& r) {
    last_ = r;
    if (af_ && !a_.clinical() && observed_ != &kit_->bleManager().bleProcessor()) {
        // A processor made after a loss starts its beats' clock again: so does the monitor.
        ZqBleProcessor& p = kit_->bleManager().bleProcessor();
        observed_ = &p;
        *af_ = clinical::LiveAfMonitor(clinical::afOptionsWithoutQualityMarks());
        std::weak_ptr<clinical::LiveAfMonitor> monitor = af_;
        // The lead of each block as it goes in, for the atrial activity before each beat (the
        // processor numbers the samples of the blocks it processes, and a beat comes after its
        // samples).
        auto atrial = std::make_shared<clinical::AtrialActivity>(200.0);  // 200 Hz
        p.setBlockObserver([atrial](const ProcessingBlock& block) {
            std::array<int, kBlockEcgSamples> lead{};
            for (std::size_t j = 0; j < lead.size(); ++j) lead[j] = converterValue(readInt16LE(block.data() + 2 * j));
            atrial->push(lead);
        });
        p.setBeatObserver([monitor, atrial](const EcgBeat& b) {
            const std::int64_t r = b.sampleIndex - b.output[kOutDetectionDelay];
            const clinical::BeatClass cls = clinical::beatClassOfEngine(b.output[kOutBeatClass]);
            if (auto m = monitor.lock())
                m->addBeat({static_cast<double>(r) / 200.0, cls, false, false, atrial->beat(r, cls == clinical::BeatClass::N)});
        });
    }
    const double t = kit_->bleManager().bleProcessor().currentOffset() * kBlockSeconds;
    truth_.add({t, r.heartRate, r.motionState});
    truth_.compare(*recorder_->session());
}

void Demo::tick() {
    if (done_) return;
    status();
    if (interrupted || (recorder_ && recorder_->signalDone() && recording_)) finish();
}

void Demo::finish() {
    done_ = true;
    kit_->endRedcord();
    recording_ = false;
    event("recording ended", {{"event", "recordEnded"}});
    kit_->cancelPeripheral();

    const auto info = kit_->lastFileInfo();
    nlohmann::json summary{{"event", "summary"}};
    if (info) {
        summary["filePath"] = info->filePath;
        summary["recordStartTime"] = info->recordStartTime;
        summary["recordDuration"] = info->recordDuration;
        summary["minHR"] = info->minHR;
        summary["avgHR"] = info->avgHR;
        summary["maxHR"] = info->maxHR;
        summary["totalStepNum"] = info->totalStepNum;
    }
    // The record's length as `records` gives it: from the frames in the file.
    std::optional<RecordFacts> file;
    if (info) file = readRecordFacts(info->filePath);
    if (file) summary["recordFileSeconds"] = std::round(file->seconds() * 100) / 100;
    // Against the simulator's truth.
    truth_.compare(*recorder_->session());
    const TruthComparison& c = truth_;
    const int trueSteps = recorder_->session()->motionTruth().steps;
    const int steps = last_ ? std::max(last_->totalStep, 0) : 0;
    nlohmann::json cmp{{"trueSteps", trueSteps}, {"countedSteps", steps}};
    if (c.hrCompared) {
        cmp["heartRateMeanAbsError"] = std::round(c.hrError / c.hrCompared * 100) / 100;
        cmp["heartRateWithin5BpmPercent"] = std::round(1000.0 * c.hrWithin5 / c.hrCompared) / 10;
    }
    if (c.stateCompared) cmp["motionStateAgreementPercent"] = std::round(1000.0 * c.stateAgreed / c.stateCompared) / 10;
    summary["truth"] = cmp;
    const clinical::BeatCounts clin = kit_->clinicalSummary();
    if (a_.clinical()) summary["clinical"] = clinicalJson(clin);
    if (a_.json) {
        out_.write(summary.dump() + "\n");
    } else {
        out_.write("\nlast record\n");
        if (info) {
            out_.print("  file         %s\n", info->filePath.c_str());
            out_.print("  started      %s\n", localDateTime(info->recordStartTime).c_str());
            out_.print("  duration     %.2f s\n", file->seconds());
            out_.print("  heart rate   min %d  avg %d  max %d bpm\n", info->minHR, info->avgHR, info->maxHR);
            out_.print("  steps        %d\n", info->totalStepNum);
            if (a_.clinical())
                out_.print("  burden       VEB %.2f %%  SVEB %.2f %%  (%lld beats: V %lld, S %lld; couplets %lld, runs %lld)  "
                           "coverage %.1f %%\n",
                           clin.vebBurden(), clin.svebBurden(), static_cast<long long>(clin.beats()),
                           static_cast<long long>(clin.byClass[2]), static_cast<long long>(clin.byClass[1]),
                           static_cast<long long>(clin.vCouplets + clin.sCouplets),
                           static_cast<long long>(clin.vRuns + clin.sRuns), 100.0 * clin.quality.coverage());
        } else {
            out_.write("  (no record file)\n");
        }
        out_.write("against the simulator's truth\n");
        if (c.hrCompared)
            out_.print("  heart rate   mean abs error %.2f bpm, within 5 bpm %.1f %%\n", c.hrError / c.hrCompared,
                       100.0 * c.hrWithin5 / c.hrCompared);
        out_.print("  steps        %d counted, %d true\n", steps, trueSteps);
        if (c.stateCompared) out_.print("  motion state agreement %.1f %%\n", 100.0 * c.stateAgreed / c.stateCompared);
    }
    platform_.runLoop->stop();
}

void Demo::run() {
    sim::SessionOptions session;
    try {
        session.motion.segments = sim::parseScenario(a_.scenario);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--scenario: ") + e.what());
    }
    session.motion.seed = a_.seed;
    session.motion.turnEveryMetres = 20;
    session.keepEventTimes = false;  // the comparison needs counts and per-second truth only
    double total = 0;
    for (const auto& s : session.motion.segments) total += s.seconds;
    if (total < 20) throw UsageError("--scenario: the demo needs at least 20 seconds");

    // The kit on the host's directories and defaults, its run loop and clock chosen here.
    const Platform base = Platform::installed();
    platform_ = base;
    if (a_.realtime) {
        platform_.runLoop = std::make_shared<AsioRunLoop>();
        platform_.clock = std::make_shared<SystemClock>();
    } else {
        auto clock = std::make_shared<FixedClock>(std::chrono::system_clock::now());
        manual_ = std::make_shared<ManualRunLoop>(clock);
        platform_.runLoop = manual_;
        platform_.clock = clock;
    }
    central_ = makeCentral(kSimulatedBackend, platform_.runLoop).simulated;  // the simulator always runs
    platform_.bleCentral = central_;
    ScopedPlatform installed(platform_);

    // The designated recorder (one link loss and one stall on the way), one of another model and
    // a band of another maker.
    linksim::VirtualRecorderOptions designated;
    designated.session = session;
    designated.serial = 4711;
    designated.dropLinkAfter = std::chrono::milliseconds(static_cast<long long>(total * 0.35 * 1000));
    designated.awayAfterDrop = std::chrono::seconds(6);
    designated.silentAfter = std::chrono::milliseconds(static_cast<long long>(total * 0.7 * 1000));
    designated.silentFor = std::chrono::seconds(5);
    linksim::VirtualRecorderOptions otherModel;
    otherModel.modelCode = 1102;
    otherModel.serial = 815;
    otherModel.identifier = "SIM-RECORDER-OTHER";
    linksim::VirtualRecorderOptions band;
    band.name = "HR-Band";
    band.identifier = "SIM-BAND";
    recorder_ = &central_->addRecorder(designated);
    central_->addRecorder(otherModel);
    central_->addRecorder(band);

    // The kit's default profile, so that analysing the demo's record later gives the same figures.
    ZQEcgKit::initWithAppID("zq-demo", "demo",
                            ZQUserConfig{.sex = 1,
                                         .height = kDefaultBodyProfile.height,
                                         .weight = static_cast<float>(kDefaultBodyProfile.weight),
                                         .age = kDefaultBodyProfile.age});
    kit_ = ZQEcgKit::create();
    delegate_ = std::make_shared<ZQEcgDelegate>();
    delegate_->fetchZqOriginalData = [this](std::span<const std::uint8_t> n) { frames_ += n.size() == 64; };
    delegate_->fetchZqCalResult = [this](const ZQResult& r) { onResult(r); };
    delegate_->ecgKitStreamStalled = [this](const ZQStreamStall& s) {
        if (s.resumed)
            event("notifications resumed after " + std::to_string(static_cast<int>(s.secondsSinceLastNotification)) + " s",
                  {{"event", "streamResumed"}, {"silentSeconds", s.secondsSinceLastNotification}});
        else
            event("stall: no notification for " + std::to_string(static_cast<int>(s.secondsSinceLastNotification)) +
                      " s (still connected)",
                  {{"event", "streamStalled"}, {"silentSeconds", s.secondsSinceLastNotification}});
    };
    if (a_.clinical()) {
        kit_->setClinicalAnalysisEnabled(true);
        if (af_)
            delegate_->fetchZqClinicalBeat = [this](const clinical::ClinicalBeat& b) {
                if (b.cls != clinical::BeatClass::Artefact)
                    af_->addBeat({static_cast<double>(b.r) / 200.0, b.cls, b.quality == clinical::QualityLevel::Unreadable,
                                  false});  // 200 Hz
            };
    }
    kit_->setDelegate(delegate_);
    recordName_ = "demo-" + platform_.clock->formatNow(timefmt::kCompact);

    platform_.runLoop->post([this] {
        event("scanning for recorders", {{"event", "scanning"}});
        kit_->scanForPeripherals([this](const std::optional<ZqEcgDeviceModel>& m, const std::optional<ZqBleError>& e) {
            if (e) {
                event("refused a recorder: " + describe(*e),
                      {{"event", "refused"}, {"code", e->code}, {"msg", e->msg}, {"source", "Bluetooth search"},
                       {"address", e->identifier}, {"model", e->modelCode ? nlohmann::json(*e->modelCode) : nlohmann::json()},
                       {"reason", e->reason}});
                return;
            }
            if (!m || connecting_) return;
            event("found " + m->peripheral->name() + " " + m->currentDeviceNo + " (model " + m->hardwareVersion + ")",
                  {{"event", "found"},
                   {"name", m->peripheral->name()},
                   {"deviceNo", m->currentDeviceNo},
                   {"model", m->hardwareVersion}});
            connecting_ = true;
            const BlePeripheralPtr p = m->peripheral;
            // Let the scan report the others first, then connect.
            platform_.runLoop->postAfter(std::chrono::milliseconds(500), this, [this, p] {
                event("connecting", {{"event", "connecting"}});
                kit_->connectPeripheral(
                    p,
                    [this] {
                        event("connected", {{"event", "connected"}});
                        if (!recording_) {
                            kit_->startRecordWithFileName(recordName_);
                            recording_ = true;
                            event("recording " + recordName_, {{"event", "recordStarted"}, {"name", recordName_}});
                        }
                    },
                    [this] {
                        if (!done_) event("link lost; the kit reconnects", {{"event", "disconnected"}});
                    },
                    [this] { event("connection attempt failed", {{"event", "connectFailed"}}); });
            });
        });
    });

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    std::signal(SIGXFSZ, SIG_IGN);
    const double speed = a_.realtime ? 1.0 : a_.speed >= 0 ? a_.speed : (isatty(STDOUT_FILENO) && !a_.json ? 20.0 : 0.0);
    constexpr auto kStep = std::chrono::milliseconds(200);
    constexpr double kGraceSeconds = 600;  // connecting, the link loss and the stall on the way
    const double limitSeconds = total + kGraceSeconds;
    if (manual_) {
        const auto started = std::chrono::steady_clock::now();
        long long steps = 0;
        while (!done_) {
            manual_->advance(kStep);
            ++steps;
            tick();
            if (speed > 0)
                std::this_thread::sleep_until(started + std::chrono::microseconds(
                                                            static_cast<long long>(steps * 200000.0 / speed)));
            // The recording ends with the scenario; a demo whose recording never got going (or
            // never ends) is given up well after the scenario's end.
            if (static_cast<double>(steps) * 0.2 > limitSeconds)
                throw std::runtime_error("the demo did not end " + std::to_string(static_cast<long long>(kGraceSeconds)) +
                                         " s after its scenario");
        }
        manual_->runUntilIdle();
    } else {
        std::function<void()> periodic = [this, &periodic, kStep] {
            tick();
            if (!done_) platform_.runLoop->postAfter(kStep, this, periodic);
        };
        platform_.runLoop->postAfter(kStep, this, periodic);
        platform_.runLoop->run();
    }
    platform_.runLoop->cancelAll(this);
    if (!platform_.userDefaults->synchronize())
        std::fprintf(stderr, "zqecg: the last-record summary could not be saved (see the log above)\n");
    uploadFinishedRecord(recordName_);
}

Registration demoReg([](CommandLine& app) {
    auto a = std::make_shared<DemoArgs>();
    auto cmd = app.add_subcommand("demo", "A whole session through the kit against simulated recorders");
    cmd.add_flag("--json", a->json, "One JSON object per line instead of the status line");
    cmd.add_flag("--realtime", a->realtime, "At the recorder's own pace, on the kit's real run loop");
    addNumber(cmd, "--speed", a->speed, "Times real time when accelerated (0: as fast as it goes)", between(0, 1e6));
    cmd.add_option("--scenario", a->scenario, "Segments ACTIVITY:SECONDS[@STEPS_PER_MIN]");
    addNumber(cmd, "--seed", a->seed, "Random seed of the simulation", nonNegative());
    cmd.add_flag("--rhythm", a->rhythm,
                 "Run the live AF monitor (on the engine's beats, or the clinical layer's with --beats clinical): the "
                 "status shows AF while an episode is open (JSON: \"af\")");
    cmd.add_option("--beats", a->beats,
                   "engine (default) or clinical: the kit also runs the clinical layer, and the summary gives its VEB and "
                   "SVEB burden (JSON: \"clinical\")")
        .check(Check::oneOf({"engine", "clinical"}));
    cmd.callback([a] {
        // The kit's log stays out of the way of the status line unless something goes wrong.
        setLogLevel(spdlog::level::err);
        CheckedOutput out("");
        Demo(*a, out).run();
        out.commit();
    });
});

}  // namespace
}  // namespace zq::tool
