#include "zqecg/sdk/ZQEcgKit.h"

#include <gtest/gtest.h>

#include <malloc.h>
// Under AddressSanitizer (gcc says so with __SANITIZE_ADDRESS__, clang with __has_feature) the
// heap is the sanitizer's, and malloc's own figures read 0.
#if defined(__SANITIZE_ADDRESS__)
#define ZQ_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_ASAN_HEAP 1
#endif
#endif
#if defined(ZQ_ASAN_HEAP)
// From the sanitizer runtime (its header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "tests/support/LocalHttpServers.h"
#include "zqecg/link/sim/SimulatedCentral.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/TestPlatform.h"
#include "zqecg/platform/UserDefaultsKeys.h"
#include "zqecg/profile/ZqUserModel.h"
#include "zqecg/sim/Scenario.h"
#include "zqecg/storage/ZqFileManager.h"
#include "zqecg/upload/ZQOSSProcessor.h"

namespace zq {
namespace {

using namespace std::chrono_literals;
using linksim::VirtualRecorder;
using linksim::VirtualRecorderOptions;

// Bytes the process has allocated and not yet freed.
std::size_t heapInUse() {
#if defined(ZQ_ASAN_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A whole kit on the test platform: manual run loop, fixed clock, in-memory defaults,
// scratch directories and a simulated central.
struct KitRig {
    TestPlatform t = TestPlatform::make();
    std::shared_ptr<linksim::SimulatedCentral> central = std::make_shared<linksim::SimulatedCentral>(t.runLoop);
    std::optional<ScopedPlatform> installed;
    std::shared_ptr<ZQEcgKit> kit;
    int success = 0, disconnected = 0, fail = 0;

    KitRig() {
        t.bleCentral = central;
        installed.emplace(t);
        kit = ZQEcgKit::create();
        t.runUntilIdle();
    }
    VirtualRecorder& add(VirtualRecorderOptions o = {}) { return central->addRecorder(std::move(o)); }
    void connect(const VirtualRecorder& r) {
        kit->connectPeripheral(
            r.peripheral(), [this] { ++success; }, [this] { ++disconnected; }, [this] { ++fail; });
    }
    void advance(double seconds) const {
        t.advance(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5)));
    }
    nlohmann::json summary() const {
        return t.userDefaults->objectForKey(userdefaults::kLastRecordFile).value_or(nlohmann::json());
    }
    std::filesystem::path recordFile(const std::string& name) const {
        return t.directories->documentsDirectory() / (name + ".bin");
    }
};

TEST(ZQEcgKit, RecordingRules) {
    KitRig rig;
    VirtualRecorder& r = rig.add();
    auto delegate = std::make_shared<ZQEcgDelegate>();
    std::vector<ZQResult> results;
    delegate->fetchZqCalResult = [&](const ZQResult& res) { results.push_back(res); };
    rig.kit->setDelegate(delegate);
    rig.connect(r);
    rig.advance(1);
    EXPECT_EQ(rig.kit->recordStartTime(), "--");

    rig.kit->startRecordWithFileName("walk1");
    EXPECT_EQ(rig.kit->recordStartTime(), "1700000001000");  // one virtual second later
    EXPECT_EQ(rig.summary()["startTime"], "1700000001000");
    rig.advance(30);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(rig.kit->recordCount(), results.back().recordTime);
    EXPECT_GT(rig.kit->recordCount(), 20);
    const std::int64_t count = rig.kit->recordCount();

    rig.kit->endRedcord();
    EXPECT_EQ(rig.kit->recordStartTime(), "--");
    nlohmann::json s = rig.summary();
    EXPECT_EQ(s["recordCount"], std::to_string(count));
    EXPECT_EQ(s["fileName"], "walk1");
    auto info = rig.kit->lastFileInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->filePath, rig.recordFile("walk1").string());
    EXPECT_EQ(info->recordStartTime, 1700000001000);
    EXPECT_EQ(info->recordDuration, count);
    EXPECT_GT(std::filesystem::file_size(rig.recordFile("walk1")), 0u);

    // A second end is ignored: nothing is stored.
    const nlohmann::json before = rig.t.userDefaults->snapshot();
    rig.kit->endRedcord();
    EXPECT_EQ(rig.t.userDefaults->snapshot(), before);

    // The same name again continues the record and keeps its start time.
    rig.advance(60);
    rig.kit->startRecordWithFileName("walk1");
    EXPECT_EQ(rig.kit->recordStartTime(), "1700000001000");
    EXPECT_EQ(rig.kit->recordCount(), 0);
    EXPECT_EQ(rig.summary()["startTime"], "1700000001000");
    rig.kit->endRedcord();

    // A new name stores a new start time.
    rig.kit->startRecordWithFileName("walk2");
    EXPECT_EQ(rig.kit->recordStartTime(), "1700000091000");
    EXPECT_EQ(rig.summary()["startTime"], "1700000091000");
}

// The clinical layer is off unless asked; asked, it changes none of the engine's results nor the
// record file, and the recording gets its figures.
TEST(ZQEcgKit, ClinicalLayerIsOffByDefaultAndLeavesTheResultsAsTheyAre) {
    struct Run {
        std::vector<ZQResult> results;
        std::vector<clinical::ClinicalBeat> beats;
        std::vector<char> file;
        clinical::BeatCounts summary;
        bool enabledBefore = true, processorRanIt = false;
    };
    auto session = [](bool clinicalOn) {
        KitRig rig;
        VirtualRecorderOptions o;
        o.session.motion.segments = sim::parseScenario("stand:130");
        o.session.pvcProbability = 0.08;  // premature beats for the classes to find
        VirtualRecorder& r = rig.add(o);
        Run run;
        auto delegate = std::make_shared<ZQEcgDelegate>();
        delegate->fetchZqCalResult = [&](const ZQResult& res) { run.results.push_back(res); };
        delegate->fetchZqClinicalBeat = [&](const clinical::ClinicalBeat& b) { run.beats.push_back(b); };
        rig.kit->setDelegate(delegate);
        run.enabledBefore = rig.kit->clinicalAnalysisEnabled();
        if (clinicalOn) rig.kit->setClinicalAnalysisEnabled(true);
        rig.connect(r);
        rig.advance(8);
        rig.kit->startRecordWithFileName("clinical");
        rig.advance(90);
        run.processorRanIt = rig.kit->bleManager().bleProcessor().clinicalAnalysisEnabled();
        rig.kit->endRedcord();
        run.summary = rig.kit->clinicalSummary();
        std::ifstream in(rig.recordFile("clinical"), std::ios::binary);
        run.file.assign(std::istreambuf_iterator<char>(in), {});
        return run;
    };
    const Run off = session(false), on = session(true);
    EXPECT_FALSE(off.enabledBefore);
    EXPECT_FALSE(off.processorRanIt);
    EXPECT_TRUE(off.beats.empty());
    EXPECT_EQ(off.summary.beats(), 0);

    // Bit for bit the same results and record file.
    ASSERT_EQ(on.results.size(), off.results.size());
    for (std::size_t i = 0; i < on.results.size(); ++i)
        ASSERT_EQ(std::memcmp(&on.results[i], &off.results[i], sizeof(ZQResult)), 0) << "result " << i;
    EXPECT_EQ(on.file, off.file);
    EXPECT_GT(on.file.size(), 64u * 1000);

    // The recording's figures: about its 90 s of beats (not the 8 s before it), premature
    // beats among them, and its seconds rated.
    EXPECT_TRUE(on.processorRanIt);
    const std::int64_t beats = on.summary.beats();
    EXPECT_GT(beats, 70);
    EXPECT_LT(beats, 90 * 130 / 60);
    EXPECT_LT(static_cast<std::size_t>(beats), on.beats.size());  // the beats before the recording are not its
    EXPECT_GT(on.summary.byClass[2], 0);
    EXPECT_NEAR(static_cast<double>(on.summary.quality.seconds()), 90, 3);
    EXPECT_GT(on.summary.vebBurden(), 2.0);
}

TEST(ZQEcgKit, EndWithoutStartDoesNothing) {
    KitRig rig;
    const nlohmann::json before = rig.t.userDefaults->snapshot();
    rig.kit->endRedcord();
    EXPECT_EQ(rig.t.userDefaults->snapshot(), before);
    EXPECT_FALSE(rig.kit->bleManager().hasBleProcessor());
    EXPECT_FALSE(rig.kit->lastFileInfo());
}

TEST(ZQEcgKit, LastFileInfoIsNoneOnceTheRecordFileIsGone) {
    KitRig rig;
    VirtualRecorder& r = rig.add();
    rig.connect(r);
    rig.advance(1);
    rig.kit->startRecordWithFileName("gone");
    rig.advance(10);
    rig.kit->endRedcord();
    ASSERT_TRUE(rig.kit->lastFileInfo());
    std::filesystem::remove(rig.recordFile("gone"));
    EXPECT_FALSE(rig.kit->lastFileInfo());
    EXPECT_TRUE(rig.summary().contains("startTime"));  // the summary itself stays
}

TEST(ZQEcgKit, DelegateWithOnlyResultsStillHasEveryNotificationProcessed) {
    KitRig rig;
    VirtualRecorder& r = rig.add();
    auto delegate = std::make_shared<ZQEcgDelegate>();
    int results = 0;
    delegate->fetchZqCalResult = [&](const ZQResult&) { ++results; };
    rig.kit->setDelegate(delegate);
    rig.connect(r);
    rig.advance(1);
    rig.kit->startRecordWithFileName("only-results");
    rig.advance(20);
    rig.kit->endRedcord();
    EXPECT_GT(results, 40);
    // Every notification sent after the record gate went to the file: the pipeline saw them all.
    const auto size = std::filesystem::file_size(rig.recordFile("only-results"));
    EXPECT_GT(size, 64u * 200);

    // Released by the application: callbacks stop silently, the pipeline goes on.
    delegate.reset();
    const long long sent = r.notificationsSent();
    rig.advance(5);
    EXPECT_GT(r.notificationsSent(), sent + 50);
    EXPECT_GT(results, 40);
}

TEST(ZQEcgKit, DelegateWithOnlyTheStallReport) {
    KitRig rig;
    VirtualRecorder& r = rig.add();
    auto delegate = std::make_shared<ZQEcgDelegate>();
    std::vector<ZQStreamStall> stalls;
    delegate->ecgKitStreamStalled = [&](const ZQStreamStall& s) { stalls.push_back(s); };
    rig.kit->setDelegate(delegate);
    rig.connect(r);
    rig.advance(5);
    r.goSilent(4s);
    rig.advance(6);
    ASSERT_EQ(stalls.size(), 2u);
    EXPECT_FALSE(stalls[0].resumed);
    EXPECT_TRUE(stalls[1].resumed);
}

TEST(ZQEcgKit, InitRunsThePendingReportRetryOnlyWhenTheProfileIsTaken) {
    KitRig rig;
    int retries = 0;
    ZQEcgKit::setPendingReportRetry([&] { ++retries; });
    ZQEcgKit::initWithAppID("app", "bad_name", std::nullopt);
    EXPECT_EQ(retries, 0);
    ZQEcgKit::initWithAppID("app", "alice", ZQUserConfig{.sex = 1, .height = 180, .weight = 70.5f, .age = 30});
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(ZqUserModel::sharedInstance().weight(), "70.500000");
    ZQEcgKit::setPendingReportRetry({});
    ZQEcgKit::initWithAppID("app", "alice", std::nullopt);
    EXPECT_EQ(retries, 1);
    ZQEcgKit::useDefaultPendingReportRetry();
    ZqUserModel::sharedInstance().setDefault();
}

// An application that initialises before it first asks for sharedInstance (as it is told to)
// still has its pending reports sent by the shared uploader.
TEST(ZQEcgKit, InitialisingFirstRetriesThePendingReports) {
    test::LocalObjectStore oss("LTAI5tLocalKey16", "LocalSecretLocalSecretLocal123");
    test::LocalReportService service;
    const Platform p = Platform::installed();
    auto shared = ZQOSSProcessor::fileHelperShareInstance();
    ZQUploadSettings settings;
    settings.endpoint = oss.url();
    settings.accessKeyId = "LTAI5tLocalKey16";
    settings.accessKeySecret = "LocalSecretLocalSecretLocal123";
    settings.serviceBaseURL = service.url() + "/";
    shared->setSettings(settings);
    shared->waitUntilIdle();
    pending::addReport(*p.userDefaults, {{"fileName", "0a1b2c3d4e"}, {"username", "alice"}, {"startTime", 1}});

    ZQEcgKit::useDefaultPendingReportRetry();
    ZQEcgKit::initWithAppID("app", "alice", std::nullopt);
    shared->waitUntilIdle();
    ASSERT_EQ(service.accepted().size(), 1u);
    EXPECT_EQ(service.accepted()[0]["fileName"], "0a1b2c3d4e");
    EXPECT_EQ(p.userDefaults->objectForKey(userdefaults::kUnloadFile), nlohmann::json::object());
    shared->setSettings(ZQUploadSettings{});  // the servers go with the test
    ZqUserModel::sharedInstance().setDefault();
}

TEST(ZQEcgKit, TheSharedKitHandsFinishedRecordsToTheSharedUploader) {
    ZQEcgKit::sharedInstance();
    EXPECT_EQ(ZqFileManager::ShareInstance()->uploader(),
              std::static_pointer_cast<RecordUploader>(ZQOSSProcessor::fileHelperShareInstance()));
}

TEST(ZQEcgKit, SearchCallbackReceivesTheDesignatedRecorderAndTheRefusal) {
    KitRig rig;
    rig.add();
    VirtualRecorderOptions other;
    other.modelCode = 1102;
    rig.add(other);
    int offered = 0, refused = 0;
    rig.kit->scanForPeripherals([&](const std::optional<ZqEcgDeviceModel>& m, const std::optional<ZqBleError>& e) {
        offered += m.has_value();
        refused += e && e->code == 2;
    });
    rig.advance(1);
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(refused, 1);
    rig.kit->scanForPeripherals({});  // an absent callback is never called
    rig.advance(1);
}

// The host calls back in from every callback: connects from the search callback, ends the
// recording, disconnects and drops its delegate from a result.
TEST(ZQEcgKit, CallingBackInFromCallbacks) {
    KitRig rig;
    VirtualRecorder& r = rig.add();
    auto delegate = std::make_shared<ZQEcgDelegate>();
    int results = 0, raw = 0, disconnects = 0;
    delegate->fetchZqOriginalData = [&](std::span<const std::uint8_t>) { ++raw; };
    delegate->fetchZqCalResult = [&](const ZQResult&) {
        if (++results < 20) return;
        rig.kit->endRedcord();
        rig.kit->cancelPeripheral();
        delegate.reset();  // the application lets go of its delegate inside the callback
    };
    rig.kit->setDelegate(delegate);
    rig.kit->scanForPeripherals([&](const std::optional<ZqEcgDeviceModel>& m, const std::optional<ZqBleError>&) {
        if (!m) return;
        rig.kit->stopScan();
        rig.kit->connectPeripheral(
            m->peripheral, [&] { rig.kit->startRecordWithFileName("reentrant"); }, [&] { ++disconnects; }, {});
    });
    rig.advance(30);
    EXPECT_EQ(results, 20);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(r.connected());
    EXPECT_EQ(rig.kit->recordStartTime(), "--");
    ASSERT_TRUE(rig.kit->lastFileInfo());
    EXPECT_GT(raw, 100);
}

// An accelerated hour with random link losses, stalls and reconnections.
TEST(ZQEcgKitSoak, AnHourWithLossesAndStalls) {
    setLogLevel(spdlog::level::err);
    KitRig rig;
    VirtualRecorderOptions o;
    o.session.motion.segments = sim::parseScenario("stand:600,walk:900@105,run:300@160,sit:600,walk:600@100,lie:600");
    o.session.motion.seed = 11;
    VirtualRecorder& r = rig.add(o);
    rig.kit->setStallReconnectSeconds(8.0);

    std::vector<std::uint64_t> hashes;
    std::vector<std::uint8_t> sizes;
    hashes.reserve(80000);
    sizes.reserve(80000);
    std::int64_t lastRecordTime = -1;
    long long results = 0, outOfOrder = 0;
    auto delegate = std::make_shared<ZQEcgDelegate>();
    delegate->fetchZqOriginalData = [&](std::span<const std::uint8_t> n) {
        std::uint64_t h = 1469598103934665603ULL;
        for (std::uint8_t b : n) h = (h ^ b) * 1099511628211ULL;
        hashes.push_back(h);
        sizes.push_back(static_cast<std::uint8_t>(n.size()));
    };
    delegate->fetchZqCalResult = [&](const ZQResult& res) {
        ++results;
        outOfOrder += res.recordTime < lastRecordTime;
        lastRecordTime = res.recordTime;
    };
    rig.kit->setDelegate(delegate);

    bool recording = false;
    rig.kit->connectPeripheral(
        r.peripheral(),
        [&] {
            ++rig.success;
            if (!recording) rig.kit->startRecordWithFileName("soak");
            recording = true;
        },
        {}, {});

    std::mt19937 rng(20261218);
    std::uniform_int_distribution<int> percent(0, 999);
    std::uniform_int_distribution<int> away(1, 20), silence(2, 14);
    int losses = 0, stalls = 0;
    std::size_t heapAtTenMinutes = 0;
    for (int second = 0; second < 3 * 3600 && !r.signalDone(); ++second) {
        rig.advance(1);
        if (r.connected() && !r.silent() && !r.away()) {
            const int p = percent(rng);
            if (p < 6) {
                r.dropLink(std::chrono::seconds(away(rng)));
                ++losses;
            } else if (p < 12) {
                r.goSilent(std::chrono::seconds(silence(rng)));
                ++stalls;
            }
        }
        if (heapAtTenMinutes == 0 && r.framesSent() >= 10000) heapAtTenMinutes = heapInUse();
    }
    rig.kit->endRedcord();
    const std::size_t heapAtEnd = heapInUse();
    setLogLevel(spdlog::level::info);

    ASSERT_TRUE(r.signalDone()) << "the simulated hour did not get through";
    EXPECT_GT(losses, 5);
    EXPECT_GT(stalls, 5);
    EXPECT_GT(rig.success, losses);  // every loss came back, stalls of 8 s and more through the loss path
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_GT(results, 3600 * 3);  // about one result per 0.32 s of signal
    EXPECT_EQ(static_cast<long long>(hashes.size()), r.notificationsSent());

    // The record file: every notification from the record gate on, whole and in order.
    std::ifstream in(rig.recordFile("soak"), std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t k = sizes.size(), suffix = 0;
    while (k > 0 && suffix < file.size()) suffix += sizes[--k];
    ASSERT_EQ(suffix, file.size());
    EXPECT_LT(k, 200u);  // the gate opens within the first seconds
    std::size_t at = 0;
    long long mismatched = 0;
    for (std::size_t i = k; i < sizes.size(); ++i) {
        std::uint64_t h = 1469598103934665603ULL;
        for (std::size_t j = 0; j < sizes[i]; ++j) h = (h ^ file[at + j]) * 1099511628211ULL;
        mismatched += h != hashes[i];
        at += sizes[i];
    }
    EXPECT_EQ(mismatched, 0);

    // Memory stays flat: what an hour adds is the simulator's truth, well below a megabyte.
    ASSERT_GT(heapAtTenMinutes, 0u);
    EXPECT_LT(static_cast<long long>(heapAtEnd) - static_cast<long long>(heapAtTenMinutes), 1 << 20)
        << heapAtTenMinutes << " -> " << heapAtEnd;
}

}  // namespace
}  // namespace zq
