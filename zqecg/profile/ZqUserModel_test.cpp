/*
 * Checks the model's defaults, its single shared object and the atomicity of whole-profile reads.
 * The last test sets a reader thread against 20000 alternating writes and counts the profiles that
 * match neither written value.
 */
#include "zqecg/profile/ZqUserModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zq {
namespace {

// Spelled out as literals, so a changed default in the model fails here.
const ZqUserModel::Profile kDefaults{.appId = "", .name = "", .telephone = "", .age = "25",
                                     .sex = "0", .height = "170", .weight = "65"};

TEST(ZqUserModel, StartsWithTheDefaultsAndSetDefaultRestoresThem) {
    ZqUserModel model;
    EXPECT_EQ(model.profile(), kDefaults);

    model.setAppId("app");
    model.setName("alice");
    model.setTelephone("13012345678");
    model.setAge("41");
    model.setSex("1");
    model.setHeight("180");
    model.setWeight("80.000000");
    EXPECT_EQ(model.profile(), (ZqUserModel::Profile{"app", "alice", "13012345678", "41", "1",
                                                     "180", "80.000000"}));
    EXPECT_EQ(model.height(), "180");
    EXPECT_EQ(model.weight(), "80.000000");

    model.setDefault();
    EXPECT_EQ(model.profile(), kDefaults);
}

TEST(ZqUserModel, SharedInstanceIsOneObject) {
    EXPECT_EQ(&ZqUserModel::sharedInstance(), &ZqUserModel::sharedInstance());
}

// Initialisation replaces the whole profile while the uploader reads it on another thread:
// a reader must see one user or the other, never a mixture.
TEST(ZqUserModel, ReadersNeverSeeHalfAProfile) {
    // a and b differ in every field, so any mixture of the two equals neither.
    const ZqUserModel::Profile a{"appA", "alice", "13012345678", "30", "1", "160", "50.000000"};
    const ZqUserModel::Profile b{"appB", "bob", "", "60", "0", "190", "95.500000"};
    ZqUserModel model;
    // Needed before the reader starts: the initial defaults match neither a nor b and would count
    // as torn.
    model.setProfile(a);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const auto p = model.profile();
            if (p != a && p != b) ++torn;
        }
    });
    for (int i = 0; i < 20000; ++i) model.setProfile(i % 2 ? a : b);
    // Must come before join(), or the reader would loop for ever.
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace zq
