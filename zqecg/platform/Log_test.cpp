/*
 * Tests the log facade by swapping its sink and checking what reaches the replacement. The sink
 * and level are process-wide state shared by the tests, so each one puts back what it changed:
 * LogCapture restores standard error when it is destroyed, and the others reset by hand.
 */
#include "zqecg/platform/Log.h"

#include "zqecg/platform/LogCapture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace zq {
namespace {

TEST(LogTest, HostHandlerReceivesLevelAndTextAboveTheLevel) {
    LogCapture capture;
    spdlog::logger& keep = log();  // stays valid across sink changes
    keep.info("连接到名称为（{}）的设备-成功", "Vantrel");
    setLogLevel(spdlog::level::warn);
    log().info("hidden");
    log().error("user defaults: {}", "broken");
    // The level belongs to the shared logger, not to the capture, so it would otherwise stay at
    // warn for later tests.
    setLogLevel(spdlog::level::info);

    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, spdlog::level::info);
    EXPECT_EQ(entries[0].message, "连接到名称为（Vantrel）的设备-成功");
    EXPECT_EQ(entries[1].level, spdlog::level::err);
    EXPECT_EQ(entries[1].message, "user defaults: broken");
    EXPECT_EQ(spdlog::get("zqecg").get(), &log());
}

TEST(LogTest, HostSpdlogSinkKeepsItsFormatterAndNullRestoresStderr) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("<%l> %v");
    setLogSink(sink);
    log().warn("扫描设备");
    // Also detaches the sink before out, which it writes to by reference, goes out of scope.
    setLogSink(spdlog::sink_ptr{});
    log().warn("to stderr");
    log().flush();
    EXPECT_EQ(out.str(), "<warning> 扫描设备\n");
}

TEST(LogTest, ConcurrentMessagesArriveWhole) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) log().info("thread {} message {}", t, i);
        });
    for (auto& th : threads) th.join();
    // Threads interleave freely, so the texts are compared as sets, without order.
    std::set<std::string> got, expected;
    for (const auto& e : capture.entries()) got.insert(e.message);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 100; ++i) expected.insert(fmt::format("thread {} message {}", t, i));
    EXPECT_EQ(got, expected);
    // A set hides duplicates; the count of 4 * 100 entries rules them out.
    EXPECT_EQ(capture.entries().size(), 400u);
}

}  // namespace
}  // namespace zq
