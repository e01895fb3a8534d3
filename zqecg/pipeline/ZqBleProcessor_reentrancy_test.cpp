// Hosts that call back into the processor from inside its callbacks: every callback the
// processor makes, against every kind of call a host makes there (feed the stream on, end or
// start the recording, drop the delegate, replace an observer, the sink or the delegate's own
// function, destroy the processor). Run under AddressSanitizer as well: a use of anything
// freed by the host's call shows there.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace zq {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum Where { kResult, kBlock, kBeat, kProfile, kSink, kHook, kNowhere };
const char* const kWhereNames[] = {"result", "block", "beat", "profile", "sink", "hook", "-"};

// The host's stream: 20 s of a simulated recorder with a heart rate. It starts a recording
// before notification 10 and ends it after notification 250.
constexpr std::size_t kStartRecordBefore = 10;
constexpr std::size_t kEndRecordAfter = 250;

const std::vector<Frame>& stream() {
    static const std::vector<Frame> frames = [] {
        sim::RecorderOptions o;
        o.ecg.heartRate = 75;
        o.ecg.seed = 11;
        sim::RecorderSimulator rec(o);
        return rec.frames(20);
    }();
    return frames;
}

// More than std::function keeps inline: the host's closures live on the heap, so a closure
// used after it was replaced shows under AddressSanitizer.
using Padding = std::array<char, 48>;
#ifdef __clang__
#pragma clang diagnostic ignored "-Wunused-lambda-capture"  // the padding is captured for its size only
#endif

struct Host;
using Action = std::function<void(Host&)>;

struct Host {
    std::shared_ptr<ZqBleProcessor> processor;
    std::weak_ptr<ZqBleProcessor> watch;
    std::shared_ptr<ZqBleDelegate> delegate = std::make_shared<ZqBleDelegate>();
    std::size_t next = 0;

    // What the host saw.
    std::vector<ZQResult> results;
    std::vector<Bytes> recorded;
    std::vector<std::optional<ZQDevicePacket>> hookPackets;
    int blocks = 0, beats = 0, results2 = 0;
    int calls[kNowhere] = {};
    int callsAfterDestruction = 0;

    // What the callback at `where` does on its fireAt-th call (on every later one too when
    // repeat is set).
    Where where = kNowhere;
    int fireAt = 1;
    bool repeat = false;
    Action action;
    // Noted right after the action: whether the run had been dropped by then, and whether the
    // endRecord hook had run by then.
    std::optional<bool> droppedAtOnce;
    std::optional<bool> hookRanAtOnce;
    std::optional<bool> recordingAfterAction;

    struct Sink : RecordDataSink {
        Host* host;
        Padding padding{};
        explicit Sink(Host* h) : host(h) {}
        void writeData(std::span<const std::uint8_t> bytes) override {
            host->event(kSink);
            host->recorded.emplace_back(bytes.begin(), bytes.end());  // after the host's call
        }
    };

    Host() {
        processor = std::make_shared<ZqBleProcessor>(std::make_shared<ZqBleQueues>());
        watch = processor;
        processor->setUserDefaults(std::make_shared<MemoryKeyValueStore>());
        delegate->fetchCalResult = [host = this, padding = Padding{}](const ZQResult& r) {
            host->event(kResult);
            host->results.push_back(r);
        };
        processor->setDelegate(delegate);
        processor->setBlockObserver([host = this, padding = Padding{}](const ProcessingBlock&) {
            host->event(kBlock);
            ++host->blocks;
        });
        processor->setBeatObserver([host = this, padding = Padding{}](const EcgBeat&) {
            host->event(kBeat);
            ++host->beats;
        });
        processor->setProfileSource([host = this, padding = Padding{}] {
            host->event(kProfile);
            return ProfileTexts{"172", "70", "33"};
        });
        processor->setRecordSink(std::make_shared<Sink>(this));
    }

    ZqBleProcessor::EndRecordHook hook() {
        return [host = this, padding = Padding{}](const std::optional<ZQDevicePacket>& last) {
            host->hookPackets.push_back(last);
            host->event(kHook);
        };
    }

    void event(Where w) {
        if (!watch.lock()) ++callsAfterDestruction;
        int n = ++calls[w];
        if (w != where || !action || (repeat ? n < fireAt : n != fireAt)) return;
        std::size_t hooksBefore = hookPackets.size();
        action(*this);
        if (repeat) return;
        if (auto p = watch.lock()) {
            droppedAtOnce = !p->devicePacket() && !p->adaptor();
            recordingAfterAction = p->isRecording();
        }
        hookRanAtOnce = hookPackets.size() > hooksBefore;
    }

    // The next notification, with the host's own recording calls around it. Also what a
    // callback calls to feed the stream on from inside.
    void feedNext() {
        if (!processor || next >= stream().size()) return;
        std::size_t i = next++;
        if (i == kStartRecordBefore) processor->startRecord();
        if (!processor) return;
        processor->processBleData(stream()[i]);
        if (i == kEndRecordAfter && processor) processor->endRecord(hook());
    }

    void run() {
        while (processor && next < stream().size()) feedNext();
    }
};

auto fields(const ZQResult& r) {
    return std::tie(r.recordTime, r.mets, r.heartRate, r.stepFrequence, r.totalStep, r.motionState, r.rhythm,
                    r.rrInterval, r.battery, r.turnCount, r.totalEnergy);
}

bool sameResults(const std::vector<ZQResult>& a, const std::vector<ZQResult>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fields(a[i]) != fields(b[i])) return false;
    return true;
}

const Host& reference() {
    static const std::unique_ptr<Host> ref = [] {
        auto h = std::make_unique<Host>();
        h->run();
        return h;
    }();
    return *ref;
}

// Checks of a case against the reference run without any call from a callback.
using Check = std::function<void(const Host& h, const Host& ref)>;

// Feeding the stream from a callback changes nothing: the same results, record file and
// last packet as a host that feeds it from its own loop.
void sameAsReference(const Host& h, const Host& ref) {
    EXPECT_EQ(h.next, ref.next);
    EXPECT_TRUE(sameResults(h.results, ref.results)) << h.results.size() << " vs " << ref.results.size();
    EXPECT_EQ(h.recorded, ref.recorded);
    EXPECT_EQ(h.blocks, ref.blocks);
    ASSERT_EQ(h.hookPackets.size(), 1u);
    ASSERT_TRUE(h.hookPackets[0]);
    EXPECT_EQ(h.hookPackets[0]->offset, ref.hookPackets[0]->offset);
}

// An extra end of the recording: one more hook call with a packet, the stream goes on, and
// every block after the end still gives a result (from a new run, outside a recording).
Check endedOnce(bool atOnce) {
    return [atOnce](const Host& h, const Host& ref) {
        EXPECT_EQ(h.next, ref.next);
        ASSERT_EQ(h.hookPackets.size(), 2u);
        EXPECT_EQ(h.results.size(), ref.results.size());
        ASSERT_TRUE(h.hookRanAtOnce);
        EXPECT_EQ(*h.hookRanAtOnce, atOnce);  // from inside a block it waits for the block
        if (atOnce) {
            EXPECT_TRUE(*h.droppedAtOnce);
            EXPECT_FALSE(*h.recordingAfterAction);
        }
    };
}

void destroyed(const Host& h, const Host& ref) {
    EXPECT_TRUE(h.watch.expired());
    EXPECT_EQ(h.callsAfterDestruction, 0);
    EXPECT_LT(h.next, ref.next);
}

struct Case {
    Where where;
    int fireAt;
    bool repeat;
    const char* what;
    Action action;
    Check check;
};

// Six notifications at once: enough to complete a block inside the callback.
void feedOn(Host& h) {
    for (int i = 0; i < 6; ++i) h.feedNext();
}
void endRecording(Host& h) { h.processor->endRecord(h.hook()); }
void destroy(Host& h) { h.processor.reset(); }

TEST(Reentrancy, EveryCallbackAgainstEveryCall) {
    const Host& ref = reference();
    // The reference run itself: results, beats, a recording that ends with a packet.
    ASSERT_GT(ref.results.size(), 40u);
    ASSERT_GT(ref.beats, 10);
    ASSERT_EQ(ref.hookPackets.size(), 1u);
    ASSERT_TRUE(ref.hookPackets[0]);
    ASSERT_FALSE(ref.recorded.empty());
    ASSERT_EQ(ref.calls[kProfile], 2);  // the first block, and the first after the end

    const Case cases[] = {
        // Feeding the stream on from inside: queued, and processed in order after the block.
        {kResult, 1, true, "feed", feedOn, sameAsReference},
        {kBlock, 1, true, "feed", feedOn, sameAsReference},
        {kBeat, 1, true, "feed", feedOn, sameAsReference},
        {kProfile, 1, true, "feed", feedOn, sameAsReference},
        {kSink, 1, true, "feed", feedOn, sameAsReference},
        {kHook, 1, false, "feed", feedOn, sameAsReference},

        // Ending the recording: at once between blocks, after the block from inside one.
        {kResult, 10, false, "end", endRecording, endedOnce(true)},
        {kBlock, 30, false, "end", endRecording, endedOnce(true)},
        {kSink, 50, false, "end", endRecording, endedOnce(true)},
        {kBeat, 10, false, "end", endRecording,
         [](const Host& h, const Host& ref) {
             endedOnce(false)(h, ref);
             EXPECT_FALSE(*h.droppedAtOnce);  // the block in progress finishes on its run
             EXPECT_TRUE(*h.recordingAfterAction);
         }},
        {kProfile, 2, false, "end", endRecording, endedOnce(false)},
        {kHook, 1, false, "end",
         [](Host& h) { h.processor->endRecord(h.hook()); },
         [](const Host& h, const Host& ref) {
             ASSERT_EQ(h.hookPackets.size(), 2u);
             EXPECT_TRUE(h.hookPackets[0]);
             EXPECT_FALSE(h.hookPackets[1]);  // the run was already dropped: no packet
             EXPECT_EQ(h.results.size(), ref.results.size());
         }},
        {kResult, 10, false, "end and start again",
         [](Host& h) {
             h.processor->endRecord(h.hook());
             h.processor->startRecord();
         },
         [](const Host& h, const Host& ref) {
             EXPECT_TRUE(*h.recordingAfterAction);
             ASSERT_EQ(h.hookPackets.size(), 2u);
             ASSERT_EQ(h.results.size(), ref.results.size());
             // The recording time starts again from 0 in the block after (the host's own end of
             // the recording comes some 20 results later).
             EXPECT_EQ(h.results[10].recordTime, 0);
             EXPECT_GT(h.results[20].recordTime, 0);
             EXPECT_LT(h.results[20].recordTime, ref.results[20].recordTime);
         }},
        {kHook, 1, false, "start",
         [](Host& h) { h.processor->startRecord(); },
         [](const Host& h, const Host& ref) {
             EXPECT_TRUE(*h.recordingAfterAction);
             EXPECT_TRUE(ref.results.back().recordTime == 0);
             EXPECT_GT(h.results.back().recordTime, 0);  // still recording at the end
             EXPECT_GT(h.recorded.size(), ref.recorded.size());
         }},

        // Dropping the processor's last owner.
        {kResult, 10, false, "destroy", destroy, destroyed},
        {kBlock, 30, false, "destroy", destroy, destroyed},
        {kBeat, 10, false, "destroy", destroy, destroyed},
        {kProfile, 1, false, "destroy", destroy, destroyed},
        {kSink, 50, false, "destroy", destroy, destroyed},
        {kHook, 1, false, "destroy", destroy, destroyed},

        // Dropping or replacing what the processor is calling.
        {kResult, 10, false, "drop the delegate",
         [](Host& h) {
             h.processor->setDelegate({});
             h.delegate.reset();
         },
         [](const Host& h, const Host& ref) {
             EXPECT_EQ(h.results.size(), 10u);
             EXPECT_EQ(h.next, ref.next);
         }},
        {kResult, 10, false, "replace the delegate's function",
         [](Host& h) { h.delegate->fetchCalResult = [&h](const ZQResult&) { ++h.results2; }; },
         [](const Host& h, const Host& ref) {
             EXPECT_EQ(h.results.size(), 10u);
             EXPECT_EQ(h.results2, static_cast<int>(ref.results.size()) - 10);
         }},
        {kBlock, 30, false, "clear the block observer", [](Host& h) { h.processor->setBlockObserver({}); },
         [](const Host& h, const Host& ref) {
             EXPECT_EQ(h.blocks, 30);
             EXPECT_TRUE(sameResults(h.results, ref.results));
         }},
        {kBeat, 10, false, "clear the beat observer", [](Host& h) { h.processor->setBeatObserver({}); },
         [](const Host& h, const Host& ref) {
             EXPECT_EQ(h.beats, 10);
             EXPECT_TRUE(sameResults(h.results, ref.results));
         }},
        {kSink, 50, false, "drop the record sink", [](Host& h) { h.processor->setRecordSink(nullptr); },
         [](const Host& h, const Host& ref) {
             EXPECT_EQ(h.recorded.size(), 50u);
             EXPECT_TRUE(sameResults(h.results, ref.results));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kWhereNames[c.where]) + " callback: " + c.what);
        Host h;
        h.where = c.where;
        h.fireAt = c.fireAt;
        h.repeat = c.repeat;
        h.action = c.action;
        h.run();
        ASSERT_GE(h.calls[c.where], c.fireAt);  // the callback did fire
        c.check(h, ref);
    }
}

}  // namespace
}  // namespace zq
