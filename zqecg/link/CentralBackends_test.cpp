// The backends by name: the simulator only when asked, BlueZ only where it runs, and never the
// one in place of the other.
#include "zqecg/link/CentralBackends.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/BluezMock.h"
#include "tests/support/TestSupport.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/platform/TestPlatform.h"

namespace zq {
namespace {

// Points the system bus somewhere for one test and restores it after.
class SystemBus {
public:
    // getenv's pointer may stop being valid once setenv changes the variable, so the old value is
    // copied into a string first. An unset variable leaves old_ empty.
    explicit SystemBus(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    // Unset and empty are different states for a variable, so one that was not there before is
    // removed rather than set to an empty text.
    ~SystemBus() {
        if (old_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    std::optional<std::string> old_;
};

TEST(CentralBackends, TheRealBackendComesFirstAndTheSimulatorIsNamed) {
    test::ScratchDir scratch;
    // Nothing is created at this path, so no bus can answer there. Being declared after the
    // scratch directory, the guard is destroyed first and the variable is restored before the
    // directory object goes.
    SystemBus bus("unix:path=" + (scratch.path() / "no-bus").string());
    const auto all = centralBackends();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, kBluezBackend);
    EXPECT_TRUE(all[0].real);
    EXPECT_FALSE(all[0].available);
    EXPECT_EQ(all[1].name, kSimulatedBackend);
    EXPECT_FALSE(all[1].real);
    EXPECT_TRUE(all[1].available);
}

TEST(CentralBackends, WithoutBluetoothTheDefaultGivesNoCentralAndSaysWhatToDo) {
    test::ScratchDir scratch;
    SystemBus bus("unix:path=" + (scratch.path() / "no-bus").string());
    TestPlatform t = TestPlatform::make();
    // The empty name stands for the default choice and must end exactly as the explicit BlueZ name
    // does, with no fallback to the simulator.
    for (const char* name : {"", kBluezBackend}) {
        const MadeCentral made = makeCentral(name, t.runLoop);
        EXPECT_FALSE(made) << name;
        EXPECT_FALSE(made.simulated) << name;
        EXPECT_EQ(made.backend.name, kBluezBackend);
        EXPECT_NE(made.backend.detail.find("no Bluetooth"), std::string::npos) << made.backend.detail;
#ifdef ZQ_WITH_BLUEZ
        EXPECT_NE(made.backend.detail.find("system bus"), std::string::npos) << made.backend.detail;
        EXPECT_NE(made.backend.detail.find("systemctl start bluetooth"), std::string::npos) << made.backend.detail;
        EXPECT_NE(made.backend.detail.find("bluetoothctl"), std::string::npos) << made.backend.detail;
#endif
    }
}

TEST(CentralBackends, TheSimulatorWhenAskedAndNothingForAnUnknownName) {
    TestPlatform t = TestPlatform::make();
    const MadeCentral sim = makeCentral(kSimulatedBackend, t.runLoop);
    ASSERT_TRUE(sim);
    // Both members refer to one object: the link uses it as a central, the test adds recorders
    // through the other.
    EXPECT_EQ(sim.central, sim.simulated);
    sim.simulated->addRecorder({});
    EXPECT_EQ(sim.simulated->recorders().size(), 1u);

    const MadeCentral unknown = makeCentral("corebluetooth", t.runLoop);
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(unknown.backend.built);
    EXPECT_NE(unknown.backend.detail.find("no central backend \"corebluetooth\""), std::string::npos);
}

#ifdef ZQ_WITH_BLUEZ
TEST(CentralBackends, BluezWithoutAnAdapterIsNoCentralAndWithOneIsTheBluezCentral) {
    test::ScratchDir scratch;
    test::BluezMockBus mock(scratch.path());
    // The skip comes before the environment is changed, and the reason is printed with it.
    if (!mock.skipReason().empty()) GTEST_SKIP() << "no BlueZ mock here: " << mock.skipReason();
    SystemBus bus(mock.address());
    TestPlatform t = TestPlatform::make();

    const MadeCentral none = makeCentral("", t.runLoop);
    EXPECT_FALSE(none);
    EXPECT_NE(none.backend.detail.find("BlueZ has no Bluetooth adapter"), std::string::npos) << none.backend.detail;

    // The bus address stays the same and only the adapter is new, so the second makeCentral call
    // must look at the bus again instead of reusing the first answer.
    mock.command("adapter");
    const MadeCentral made = makeCentral("", t.runLoop);
    ASSERT_TRUE(made) << made.backend.detail;
    EXPECT_FALSE(made.simulated);
    EXPECT_EQ(made.backend.detail, "/org/bluez/hci0");
}
#endif

}  // namespace
}  // namespace zq
