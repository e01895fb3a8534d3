/*
 * Runs the manager on in-memory stores and looks at both places it writes: the user model and the
 * dictionary under "ZQSDKUSER". The fixture's tests inject a store and a private model, so they do
 * not depend on each other. The shared manager's tests install a test platform instead, since that
 * manager finds its store through the platform. Refused profiles are checked three ways: by the
 * return value, the logged text and the unchanged state.
 */
#include "zqecg/profile/ZQUserManager.h"

#include "zqecg/platform/LogCapture.h"
#include "zqecg/platform/TestPlatform.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zq {
namespace {

using nlohmann::json;

class ZQUserManagerTest : public testing::Test {
protected:
    // Must stay declared before manager, whose initialiser reads it; members are initialised in
    // order of declaration.
    std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
    ZQUserManager manager{store};
    ZqUserModel model;

    // Reads the store directly, so the expectations do not rest on userBasket(), which is itself
    // under test.
    std::optional<json> stored() const { return store->objectForKey("ZQSDKUSER"); }
};

TEST_F(ZQUserManagerTest, UserBasketIsEmptyWhenNothingUsableIsStored) {
    EXPECT_EQ(manager.userBasket(), json::object());

    // A bare text is a valid JSON value but not an object, so it takes the branch that warns and
    // reads as empty.
    store->setObject("not a dictionary", "ZQSDKUSER");
    LogCapture capture;
    EXPECT_EQ(manager.userBasket(), json::object());
    EXPECT_TRUE(capture.contains("not a dictionary", spdlog::level::warn));
}

TEST_F(ZQUserManagerTest, SaveAndReadBackUnderTheKitsKey) {
    const json basket = {{"alice", {{"userName", "alice"}, {"height", "160"}}}};
    manager.saveUserBasket(basket);
    EXPECT_EQ(stored(), basket);
    EXPECT_EQ(manager.userBasket(), basket);

    // The basket handed out is a copy: changing it stores nothing.
    json copy = manager.userBasket();
    copy["bob"] = json::object();
    EXPECT_EQ(stored(), basket);

    // An absent argument is ignored; a non-dictionary is refused and reported.
    manager.saveUserBasket(nullptr);
    EXPECT_EQ(stored(), basket);
    LogCapture capture;
    manager.saveUserBasket(json::array({1}));
    EXPECT_EQ(stored(), basket);
    EXPECT_TRUE(capture.contains("a dictionary is expected", spdlog::level::err));
}

TEST_F(ZQUserManagerTest, ApplyFillsTheModelAndStoresANewUser) {
    // 70.5 has an exact binary form, so the six decimals come out as "70.500000" with no rounding
    // digits.
    const ZQUserConfig config{.sex = 1, .height = 175, .weight = 70.5f, .age = 33,
                              .phone = "13812345678"};
    ASSERT_TRUE(manager.applyUserProfile("app-1", "alice01", config, model));

    EXPECT_EQ(model.profile(), (ZqUserModel::Profile{.appId = "app-1", .name = "alice01",
                                                     .telephone = "13812345678", .age = "33",
                                                     .sex = "1", .height = "175",
                                                     .weight = "70.500000"}));
    // Age is not part of the stored profile.
    EXPECT_EQ(stored(), (json{{"alice01", {{"userName", "alice01"},
                                           {"phone", "13812345678"},
                                           {"sex", "1"},
                                           {"height", "175"},
                                           {"weight", "70.500000"}}}}));
}

// The texts are the same whatever numeric locale the host has switched to: a decimal comma
// would change the stored profile.
TEST_F(ZQUserManagerTest, WeightTextIgnoresTheHostsNumericLocale) {
    // newlocale() gives null when the host lacks this locale; the test is then skipped, as a
    // decimal point would prove nothing.
    locale_t comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";
    // uselocale() switches the calling thread only and returns the locale to put back.
    const locale_t previous = uselocale(comma);
    // The result is kept and asserted later, because a failing ASSERT here would return with the
    // comma locale still in use.
    const bool applied = manager.applyUserProfile(
        "app", "hans", ZQUserConfig{.height = 180, .weight = 82.25f, .phone = ""}, model);
    // The previous locale goes back first: a locale object must not be freed while a thread still
    // uses it.
    uselocale(previous);
    freelocale(comma);

    ASSERT_TRUE(applied);
    EXPECT_EQ(model.weight(), "82.250000");
    EXPECT_EQ((*stored())["hans"]["weight"], "82.250000");
}

// The zeros replace the defaults the fixture's model starts with, such as height "170", and the
// stored entry shows the same zeros.
TEST_F(ZQUserManagerTest, ApplyWithoutConfigurationUsesItsInitialValues) {
    ASSERT_TRUE(manager.applyUserProfile("app", "bob", std::nullopt, model));
    EXPECT_EQ(model.profile(), (ZqUserModel::Profile{.appId = "app", .name = "bob",
                                                     .telephone = "", .age = "0", .sex = "0",
                                                     .height = "0", .weight = "0.000000"}));
    EXPECT_EQ(stored(), (json{{"bob", {{"userName", "bob"}, {"phone", ""}, {"sex", "0"},
                                       {"height", "0"}, {"weight", "0.000000"}}}}));
}

TEST_F(ZQUserManagerTest, KnownUserUpdatesTheModelButNotTheStoredProfile) {
    ASSERT_TRUE(manager.applyUserProfile("app", "alice", ZQUserConfig{.height = 160, .phone = ""}, model));
    // With bob added in between, alice's return below has to be recognised by her key and not as
    // the latest entry.
    ASSERT_TRUE(manager.applyUserProfile("app", "bob", ZQUserConfig{.height = 190, .phone = ""}, model));
    const auto before = stored();
    ASSERT_TRUE(manager.applyUserProfile("app2", "alice", ZQUserConfig{.height = 165, .phone = ""}, model));

    EXPECT_EQ(model.name(), "alice");
    EXPECT_EQ(model.height(), "165");
    EXPECT_EQ(model.appId(), "app2");
    EXPECT_EQ(stored(), before);
    EXPECT_EQ((*stored())["alice"]["height"], "160");
    EXPECT_EQ((*stored())["bob"]["height"], "190");
}

TEST_F(ZQUserManagerTest, RejectedNameOrPhoneChangesNothing) {
    // Puts a real user in both places first, so that "nothing changes" is compared with more than
    // defaults and an empty store.
    ASSERT_TRUE(manager.applyUserProfile("app", "alice", ZQUserConfig{.height = 160, .phone = ""}, model));
    const auto modelBefore = model.profile();
    const auto storedBefore = stored();

    struct Case {
        std::string userName;
        std::string phone;
        const char* message;
        const char* why;
    };
    // Written out instead of taken from the manager's constants, so a changed wording fails the
    // test. The strings must outlive cases, which keeps pointers into them.
    const std::string nameMsg = "ZQSDK 登录帐号规定为小于32 位，只能为数字、字母";
    const std::string phoneMsg = "SDK 请输入正确的手机号";
    // Each row breaks one rule only: "bad_name" comes with a valid phone, and "carol" is a valid
    // name, so the expected message shows which check refused. The 32-letter name is one over the
    // limit of 31.
    const Case cases[] = {
        {"", "", nameMsg.c_str(), "empty name"},
        {std::string(32, 'a'), "", nameMsg.c_str(), "32-letter name"},
        {"bad_name", "13812345678", nameMsg.c_str(), "underscore"},
        {"carol", "12812345678", phoneMsg.c_str(), "second digit 2"},
        {"carol", "1381234567", phoneMsg.c_str(), "10 digits"},
        {"carol", "13", phoneMsg.c_str(), "two characters are checked"},
        {"carol", "\xF0\x9F\x98\x80", phoneMsg.c_str(), "one emoji is two units, so checked"},
        {"carol", "\xFF", phoneMsg.c_str(), "not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new capture for each case, so that a message logged by an earlier row cannot satisfy
        // this one.
        LogCapture capture;
        EXPECT_FALSE(manager.applyUserProfile("other", c.userName, ZQUserConfig{.phone = c.phone},
                                              model));
        EXPECT_TRUE(capture.contains(c.message, spdlog::level::err));
        EXPECT_EQ(model.profile(), modelBefore);
        EXPECT_EQ(stored(), storedBefore);
    }
}

TEST_F(ZQUserManagerTest, PhoneOfOneUnitIsTakenUnchecked) {
    // Counted in bytes, the last text would have length 3 and be refused by the phone rule;
    // counted in units it has length 1. Reusing "dave" does no harm, since the model is rewritten
    // by each call even for a known user.
    for (const std::string phone : {"", "x", "\xE6\x89\x8B" /* 手: 3 bytes, 1 unit */}) {
        SCOPED_TRACE(phone);
        EXPECT_TRUE(manager.applyUserProfile("app", "dave", ZQUserConfig{.phone = phone}, model));
        EXPECT_EQ(model.telephone(), phone);
    }
}

// Two initialisations at once must not lose either user (read, add and store are one step).
TEST_F(ZQUserManagerTest, ConcurrentNewUsersAreAllKept) {
    constexpr int kThreads = 8;
    constexpr int kUsersEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A model for each thread leaves the store as the only thing the threads share.
            ZqUserModel own;
            for (int i = 0; i < kUsersEach; ++i)
                manager.applyUserProfile("app", "u" + std::to_string(t) + "x" + std::to_string(i),
                                         std::nullopt, own);
        });
    for (auto& th : threads) th.join();
    // The 8 x 50 names are all different, so 400 entries are due; an update lost between reading
    // and storing would leave fewer.
    EXPECT_EQ(manager.userBasket().size(), std::size_t{kThreads * kUsersEach});
}

TEST(ZQUserManagerShared, UsesTheUserDefaultsOfTheInstalledPlatform) {
    auto& shared = ZQUserManager::shareInstance();
    EXPECT_EQ(&shared, &ZQUserManager::shareInstance());
    {
        auto test = TestPlatform::make();
        ScopedPlatform scoped(test);
        // A local model is passed so that this test leaves the process's shared one alone.
        ZqUserModel model;
        ASSERT_TRUE(shared.applyUserProfile("app", "erin", std::nullopt, model));
        ASSERT_TRUE(test.memoryDefaults->objectForKey("ZQSDKUSER"));
        EXPECT_TRUE((*test.memoryDefaults->objectForKey("ZQSDKUSER")).contains("erin"));
    }
    {
        // A later platform is reached too: the shared manager keeps no store of its own.
        auto test = TestPlatform::make();
        ScopedPlatform scoped(test);
        // "erin" went to the first platform's defaults, so an empty dictionary here shows that the
        // manager now reads the second platform's.
        EXPECT_EQ(shared.userBasket(), json::object());
        shared.saveUserBasket(json{{"frank", json::object()}});
        EXPECT_EQ(test.memoryDefaults->objectForKey("ZQSDKUSER"), (json{{"frank", json::object()}}));
    }
}

TEST(ZQUserManagerShared, DefaultArgumentFillsTheSharedModel) {
    auto test = TestPlatform::make();
    ScopedPlatform scoped(test);
    auto& model = ZqUserModel::sharedInstance();
    ASSERT_TRUE(ZQUserManager::shareInstance().applyUserProfile("app", "gina",
                                                                ZQUserConfig{.weight = 70.5f, .phone = ""}));
    EXPECT_EQ(model.name(), "gina");
    EXPECT_EQ(model.weight(), "70.500000");
    // The shared model outlives this test, so it goes back to its defaults for tests that run
    // later in the process.
    model.setDefault();
}

}  // namespace
}  // namespace zq
