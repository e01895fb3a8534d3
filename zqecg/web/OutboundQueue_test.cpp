#include "zqecg/web/OutboundQueue.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::web {
namespace {

std::shared_ptr<const std::string> text(const std::string& s) { return std::make_shared<const std::string>(s); }

// A minute of three wearers' stream for a viewer that takes nothing: the queue stays within its
// bound, keeps the events (not droppable) and keeps the newest samples, in order.
TEST(OutboundQueue, AViewerThatTakesNothingKeepsTheNewestWithinTheBound) {
    constexpr std::size_t kBound = 4096;
    OutboundQueue q(kBound);
    std::size_t largest = 0;
    for (int frame = 0; frame < 1000; ++frame) {
        for (int w = 0; w < 3; ++w) q.push(text("ecg w" + std::to_string(w) + " t" + std::to_string(frame * 12) + std::string(60, '.')), true);
        if (frame % 100 == 0) q.push(text("event " + std::to_string(frame)), false);
        largest = std::max(largest, q.bytes());
    }
    EXPECT_LE(largest, kBound);
    EXPECT_GT(q.dropped(), 2900u);
    std::vector<std::string> out;
    while (auto m = q.pop()) out.push_back(*m);
    EXPECT_EQ(q.bytes(), 0u);
    // The ten events survive, in order, and the samples left are the last ones pushed.
    std::vector<std::string> events;
    for (const auto& m : out)
        if (m.starts_with("event")) events.push_back(m);
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events.front(), "event 0");
    EXPECT_EQ(events.back(), "event 900");
    EXPECT_TRUE(out.back().starts_with("ecg w2 t11988")) << out.back();
    EXPECT_TRUE(out[out.size() - 3].starts_with("ecg w0 t11988"));
}

TEST(OutboundQueue, WithoutDroppableMessagesTheOldestGoAndNothingOverTheBoundStays) {
    OutboundQueue q(10);
    q.push(text("aaaa"), false);
    q.push(text("bbbb"), false);
    q.push(text("cccc"), false);  // 12 bytes: "aaaa" goes
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(*q.pop(), "bbbb");
    q.push(text(std::string(11, 'x')), false);  // larger than the bound by itself
    EXPECT_LE(q.bytes(), 10u);
    EXPECT_EQ(q.dropped(), 3u);
    q.push(nullptr, true);
    EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
}  // namespace zq::web
