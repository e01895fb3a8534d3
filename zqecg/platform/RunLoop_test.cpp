// The ordering contract of RunLoop.h, checked on the real loop and on the manual one alike: the
// link's time-outs and the pipeline rely on both running calls in the same order.
#include "zqecg/platform/AsioRunLoop.h"
#include "zqecg/platform/ManualRunLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace zq {
namespace {
using namespace std::chrono_literals;

template <class Loop>
class RunLoopOrderTest : public ::testing::Test {
protected:
    Loop loop;
};

// No name generator: CTest then names each case by its type (...<zq::ManualRunLoop>); with one
// it cannot read the type back and takes the whole listing line as the name.
using Loops = ::testing::Types<ManualRunLoop, AsioRunLoop>;
TYPED_TEST_SUITE(RunLoopOrderTest, Loops);

TYPED_TEST(RunLoopOrderTest, DueTimeThenPostingOrderWithCancelAndNestedPosts) {
    RunLoop& loop = this->loop;
    // The delays are long beside the time the set-up takes, so a slow machine cannot reorder
    // the real loop's calls; the manual loop runs them in virtual time.
    constexpr auto kShort = 150ms, kLong = 300ms, kEnd = 450ms;
    int a = 0, b = 0, c = 0, end = 0;
    std::vector<std::string> order;
    int offLoop = 0;
    auto record = [&](const char* name) {
        if (!loop.isLoopThread()) ++offLoop;
        order.emplace_back(name);
    };

    loop.post([&] {
        record("p1");
        // Due now, but after every call that is already due (z1, neg, p2, p3), and a zero delay
        // posted before a plain post stays before it.
        loop.postAfter(0ms, &a, [&] { record("p1.zero"); });
        loop.post([&] { record("p1.post"); });
    });
    loop.postAfter(0ms, &b, [&] { record("z1"); });  // an earlier zero delay goes before a later post
    loop.postAfter(-5ms, &b, [&] { record("neg"); });  // negative counts as zero
    loop.post([&] {
        record("p2");
        loop.cancelAll(&c);
        loop.cancelAll(nullptr);  // withdraws the unowned delayed call, never a plain post
        loop.cancelAll(&offLoop);  // nothing pending for this owner: no effect
    });
    loop.postAfter(kLong, &c, [&] { record("c.cancelled"); });
    loop.postAfter(kShort, nullptr, [&] { record("unowned.cancelled"); });
    loop.post([&] { record("p3"); });
    loop.postAfter(kShort, &a, [&] { record("a.short"); });
    loop.postAfter(kLong, &a, [&] { record("a.long"); });
    loop.postAfter(kShort, &b, [&] {
        record("b.short");  // same delay as a.short, posted after it
        loop.cancelAll(&b);
    });
    loop.postAfter(kLong, &b, [&] { record("b.long.cancelled"); });
    loop.postAfter(kEnd, &end, [&] {
        record("end");
        loop.stop();
    });

    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"p1", "z1", "neg", "p2", "p3", "p1.zero", "p1.post",
                                               "a.short", "b.short", "a.long", "end"}));
    EXPECT_EQ(offLoop, 0);
}

}  // namespace
}  // namespace zq
