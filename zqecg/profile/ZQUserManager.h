#pragma once
// ZQUserManager: the stored profiles of every user name the kit has seen, kept in the user
// defaults under "ZQSDKUSER" as a dictionary from user name to a profile dictionary of texts
// ("userName", "phone", "sex", "height", "weight"). The stored profiles only grow: a known
// user's entry is never rewritten.
//
// applyUserProfile() is the profile half of the facade's initialisation: it checks the user
// name and phone number, fills the user model and records a new user.
//
// Threading: safe from any thread; adding a user is one atomic step of the store, so
// concurrent initialisations never lose each other's entries. Not copyable.
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/platform/UserDefaultsKeys.h"
#include "zqecg/profile/ZQUserConfig.h"
#include "zqecg/profile/ZqUserModel.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zq {

class ZQUserManager {
public:
    static constexpr const char* kUserBasketKey = userdefaults::kSdkUser;
    // Logged when a check of applyUserProfile() fails.
    static constexpr const char* kUserNameRejected = "ZQSDK 登录帐号规定为小于32 位，只能为数字、字母";
    static constexpr const char* kPhoneRejected = "SDK 请输入正确的手机号";

    // A manager on the given store. A null store means the user defaults of the installed
    // Platform, looked up at every operation (so the manager itself holds nothing).
    explicit ZQUserManager(std::shared_ptr<KeyValueStore> store = nullptr);
    ZQUserManager(const ZQUserManager&) = delete;
    ZQUserManager& operator=(const ZQUserManager&) = delete;

    // The process's manager, on the installed Platform's user defaults.
    static ZQUserManager& shareInstance();

    // A copy of the stored "ZQSDKUSER" dictionary, or an empty dictionary when nothing (or
    // something that is not a dictionary, which is logged) is stored there.
    nlohmann::json userBasket() const;

    // Stores basket under "ZQSDKUSER", replacing what was there. A null argument (absent) is
    // ignored; a value that is not a dictionary is logged and not stored.
    void saveUserBasket(const nlohmann::json& basket);

    // The stored profile dictionary of a configuration.
    static nlohmann::json profileDictionary(const std::string& userName, const ZQUserConfig& config);

    // Checks and takes the profile:
    //  1. a user name failing ConFunc::compareUserName is logged (kUserNameRejected) and
    //     nothing changes;
    //  2. no configuration means a default ZQUserConfig;
    //  3. a phone of 2 or more UTF-16 units failing ConFunc::comparePhone, or one that is not
    //     valid UTF-8, is logged (kPhoneRejected) and nothing changes; shorter phones are
    //     taken unchecked;
    //  4. model gets every field: name, telephone, sex "%d", height "%d", weight "%f",
    //     age "%d", appId unchanged;
    //  5. a user name not yet stored is added with profileDictionary(); a known one is kept.
    // True when the profile was taken (the caller then retries the pending reports).
    bool applyUserProfile(const std::string& appID, const std::string& userName,
                          const std::optional<ZQUserConfig>& userConfig,
                          ZqUserModel& model = ZqUserModel::sharedInstance());

private:
    std::shared_ptr<KeyValueStore> store() const;

    std::shared_ptr<KeyValueStore> store_;
};

}  // namespace zq
