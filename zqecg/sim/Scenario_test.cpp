#include "zqecg/sim/Scenario.h"

#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>
#include <string>

namespace zq::sim {
namespace {

TEST(Scenario, ParsesChainsOfSegments) {
    auto s = parseScenario("stand:60,walk:120@100, run:60@160 ,lie:60,sit:1.5,walk:10");
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[1].activity, MotionActivity::Walk);
    EXPECT_EQ(s[1].seconds, 120);
    EXPECT_EQ(s[1].cadence, 100);
    EXPECT_EQ(s[2].activity, MotionActivity::Run);
    EXPECT_EQ(s[2].cadence, 160);
    EXPECT_EQ(s[4].seconds, 1.5);
    EXPECT_EQ(s[5].cadence, 100);  // walking default
    EXPECT_EQ(toString(s), "stand:60,walk:120@100,run:60@160,lie:60,sit:1.5,walk:10@100");
}

// The text goes into the truth file and is parsed back: it must not follow a host that made a
// decimal-comma locale its global one.
TEST(Scenario, TextIgnoresTheHostsGlobalLocale) {
    std::locale comma;
    try {
        comma = std::locale("de_DE.UTF-8");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    const std::locale previous = std::locale::global(comma);
    const std::string text = toString(parseScenario("walk:1234.5@105,sit:2.25"));
    std::locale::global(previous);
    EXPECT_EQ(text, "walk:1234.5@105,sit:2.25");
}

TEST(Scenario, RejectsWhatItCannotSimulate) {
    for (const char* bad : {"", "stand", "jog:60", "walk:-5", "walk:0", "walk:abc", "stand:60@100", "walk:60@10",
                            "walk:60@", "walk:60@100,", "run:60@400"}) {
        EXPECT_THROW(parseScenario(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace zq::sim
