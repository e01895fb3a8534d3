// Engine contexts: processors run side by side (interleaved, nested, on several threads) give
// bit for bit the results each gives alone, and the default context stays the shared one.
#include "zqecg/pipeline/EngineContext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zqecg/ecg/qrsdet2.h"
#include "zqecg/motion/MotionAnalyser.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/pipeline/zqyl.h"
#include "zqecg/sim/SessionSimulator.h"

namespace zq {
namespace {

using Notifications = std::vector<std::vector<std::uint8_t>>;

// Runs the simulator to its end, which an empty notification marks, and keeps the bytes so that
// the same input can be fed to several streams.
Notifications sessionNotifications(std::uint64_t seed, const char* scenario, double restingHr) {
    sim::SessionOptions o;
    o.motion.segments = sim::parseScenario(scenario);
    o.motion.turnEveryMetres = 20;
    o.motion.seed = seed;
    o.restingHeartRate = restingHr;
    o.pvcProbability = 0.03;
    sim::SessionSimulator session(o);
    Notifications out;
    for (auto n = session.nextNotification(); !n.empty(); n = session.nextNotification()) out.push_back(std::move(n));
    return out;
}

// Everything a stream produces, each value written exactly (doubles in hexadecimal).
struct Stream {
    // Without a context the processor runs in one of its own; a test that wants it in another
    // passes that here. The callbacks capture this, so a Stream must stay at one address while its
    // processor is in use.
    explicit Stream(EngineContext* context = nullptr) : processor(std::make_shared<ZqBleQueues>(), context) {
        processor.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
        processor.setProfileSource([] { return ProfileTexts{"182", "77", "41"}; });
        delegate->fetchCalResult = [this](const ZQResult& r) {
            char buf[256];
            std::snprintf(buf, sizeof buf, "%lld %a %d %d %d %d %a %d %d %d %a", static_cast<long long>(r.recordTime),
                          r.mets, r.heartRate, r.stepFrequence, r.totalStep, r.motionState,
                          static_cast<double>(r.rhythm), r.rrInterval, r.battery, r.turnCount, r.totalEnergy);
            // Stored before onResult runs, because that call may destroy the trace together with
            // the stream.
            trace.push_back(buf);
            if (auto call = onResult) call();  // a copy: the call may destroy this stream
        };
        processor.setDelegate(delegate);
        // Beats go into the same trace as the results, so a comparison also covers the order in
        // which the two kinds came out.
        processor.setBeatObserver([this](const EcgBeat& b) {
            std::string s = "beat " + std::to_string(b.sampleIndex);
            for (int v : b.output) s += " " + std::to_string(v);
            trace.push_back(std::move(s));
        });
    }
    void feed(const std::vector<std::uint8_t>& n) { processor.processBleData(n); }

    ZqBleProcessor processor{std::make_shared<ZqBleQueues>()};
    std::shared_ptr<ZqBleDelegate> delegate = std::make_shared<ZqBleDelegate>();
    std::function<void()> onResult;
    std::vector<std::string> trace;
};

// Gives the reference trace: one fresh stream fed from start to end with no other processor
// running in between.
std::vector<std::string> runAlone(const Notifications& ns) {
    Stream s;
    for (const auto& n : ns) s.feed(n);
    return s.trace;
}

// Different wearers, so that any shared state shows in both streams.
const Notifications& walker() {
    // Built on first use and then shared by the tests, which only read it.
    static const Notifications n = sessionNotifications(3, "stand:30,walk:100@110,run:40@160,stand:30", 58);
    return n;
}
const Notifications& sitter() {
    static const Notifications n = sessionNotifications(11, "lie:60,stand:40,walk:60@95,sit:40", 76);
    return n;
}

// The two streams take turns, one notification each, on one thread. Any engine value left behind
// by one would be picked up by the other at the next turn and show in its trace.
TEST(EngineContext, InterleavedProcessorsGiveTheirResultsAlone) {
    const auto aloneA = runAlone(walker()), aloneB = runAlone(sitter());
    // Two empty traces would compare equal, so the reference must hold a fair number of entries.
    ASSERT_GT(aloneA.size(), 500u);
    // The wearers must differ in their results, or a mix-up between the streams could go
    // unnoticed.
    ASSERT_NE(aloneA, aloneB);

    Stream a, b;
    const auto& na = walker();
    const auto& nb = sitter();
    // The sessions differ in length; when the shorter one has run out, the other goes on alone.
    for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
        if (i < na.size()) a.feed(na[i]);
        if (i < nb.size()) b.feed(nb[i]);
    }
    EXPECT_EQ(a.trace, aloneA);
    EXPECT_EQ(b.trace, aloneB);
}

// The references are computed one after another on this thread before any worker starts. Seeds,
// scenarios and resting rates vary with i, so session 0 rests at 55 and session 7 at 83, and state
// crossing between threads would change a trace.
TEST(EngineContext, EightSessionsOnEightThreadsGiveTheirResultsAlone) {
    constexpr int kSessions = 8;
    std::vector<Notifications> inputs;
    std::vector<std::vector<std::string>> alone;
    for (int i = 0; i < kSessions; ++i) {
        inputs.push_back(sessionNotifications(100 + i, i % 2 ? "walk:90@105,stand:30" : "stand:30,run:60@150,lie:30",
                                              55 + 4 * i));
        alone.push_back(runAlone(inputs.back()));
    }
    std::vector<std::vector<std::string>> together(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i)
        threads.emplace_back([&, i] {
            // The stream is created, fed and destroyed on its own thread, as a context serves one
            // thread at a time.
            Stream s;
            for (const auto& n : inputs[i]) s.feed(n);
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed; the traces are read after the joins.
            together[i] = std::move(s.trace);
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kSessions; ++i) EXPECT_EQ(together[i], alone[i]) << "session " << i;
}

// Here the calls nest instead of alternating: B's engines are selected while A's call is still on
// the stack, and A's must be back when the callback returns.
TEST(EngineContext, ProcessorRunFromAnotherProcessorsCallbackKeepsBothStreams) {
    const auto aloneA = runAlone(walker()), aloneB = runAlone(sitter());
    Stream a, b;
    const auto& nb = sitter();
    std::size_t next = 0;
    bool hostContextInCallback = true;
    // Each of A's results feeds B a few notifications from inside A's call.
    a.onResult = [&] {
        // The flag can only go from true to false, so a single callback in the wrong context fails
        // the test at the end.
        hostContextInCallback &= &EngineContext::current() == &EngineContext::defaultContext();
        for (int k = 0; k < 6 && next < nb.size(); ++k) b.feed(nb[next++]);
    };
    for (const auto& n : walker()) a.feed(n);
    while (next < nb.size()) b.feed(nb[next++]);
    EXPECT_EQ(a.trace, aloneA);
    EXPECT_EQ(b.trace, aloneB);
    EXPECT_TRUE(hostContextInCallback);  // the host's code never runs in a processor's engines
}

TEST(EngineContext, ScopesNestAndCallbacksRunInTheCallersContext) {
    EngineContext worker;
    Stream s;
    EngineContext* seen = nullptr;
    // Starts as null and is set only by a result, so the check after the loop also fails if the
    // 200 notifications bring none.
    s.onResult = [&] { seen = &EngineContext::current(); };
    {
        EngineScope scope(worker);
        EXPECT_EQ(&EngineContext::current(), &worker);
        for (std::size_t i = 0; i < 200; ++i) s.feed(walker()[i]);
        EXPECT_EQ(&EngineContext::current(), &worker);  // put back after each call
        EXPECT_NE(&qrsDetectorState(), nullptr);
    }
    // The feeding took place inside the worker's scope, so the callback has to see that context,
    // neither the processor's own nor the default.
    EXPECT_EQ(seen, &worker);
    EXPECT_EQ(&EngineContext::current(), &EngineContext::defaultContext());
}

// The context goes away while a scope naming it is still open. Its destructor clears the pointer
// in such scopes, so current() must give the default at once and again after they have unwound.
TEST(EngineContext, ProcessorDestroyedInItsCallbackLeavesNoDanglingContext) {
    auto a = std::make_unique<Stream>();
    EngineContext* afterwards = nullptr;
    a->onResult = [&] {
        {
            EngineScope inside(a->processor.engineContext());  // the host looks at the engines
            a.reset();
            // Uses only locals of the test, since the stream no longer exists at this point;
            // inside is still open here.
            afterwards = &EngineContext::current();
        }
    };
    // The pointer is tested before each feed because the first result ends the stream.
    for (std::size_t i = 0; a && i < walker().size(); ++i) a->feed(walker()[i]);
    EXPECT_FALSE(a);
    EXPECT_EQ(afterwards, &EngineContext::defaultContext());
    EXPECT_EQ(&EngineContext::current(), &EngineContext::defaultContext());
}

TEST(EngineContext, EachContextHasItsOwnStateAndTheDefaultOneIsShared) {
    EngineContext c1, c2;
    QrsDetectorState *d1, *d2;
    ZqylGlobals* z1;
    {
        EngineScope s1(c1);
        d1 = &qrsDetectorState();
        z1 = &zqylGlobals();
        {
            EngineScope s2(c2);
            d2 = &qrsDetectorState();
            EXPECT_NE(&motionAnalyserState(), nullptr);
        }
        // The end of the inner scope must bring back c1's instances, not the default ones.
        EXPECT_EQ(&qrsDetectorState(), d1);
        EXPECT_EQ(&zqylGlobals(), z1);
    }
    EXPECT_NE(d1, d2);
    EXPECT_NE(&qrsDetectorState(), d1);

    // A processor lent the default context runs the shared engines: code outside any scope
    // (the facade's other users) sees them; a processor of its own leaves them alone.
    Stream own;
    for (std::size_t i = 0; i < 200; ++i) own.feed(walker()[i]);
    // Read outside any scope, so this is the default context's engine, and it may be null if
    // nothing has run there yet.
    const zqyl* before = adaptorEngines().zqylObject.get();
    {
        EngineScope s(own.processor.engineContext());
        ASSERT_TRUE(adaptorEngines().zqylObject);
        EXPECT_NE(adaptorEngines().zqylObject.get(), before);
    }
    Stream shared(&EngineContext::defaultContext());
    for (std::size_t i = 0; i < 200; ++i) shared.feed(walker()[i]);
    // Still outside any scope: the engine is visible here because the lent processor ran in the
    // default context.
    ASSERT_TRUE(adaptorEngines().zqylObject);
    EXPECT_TRUE(shared.processor.engineContext().isDefault());
}

}  // namespace
}  // namespace zq
