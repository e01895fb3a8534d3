/*
 * Turns a configuration into texts and writes them to two places: the user model, overwritten by
 * each accepted call, and the stored dictionary, which gains an entry only for a new user name.
 * Both checks run before either write, so a refused call leaves both as they were. Adding a user
 * goes through the store's updateObject, because a userBasket() followed by saveUserBasket() would
 * let another caller write in between.
 */
#include "zqecg/profile/ZQUserManager.h"

#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/profile/ConFunc.h"
#include "zqecg/profile/Utf16.h"

#include <charconv>
#include <system_error>
#include <utility>

namespace zq {
namespace {

std::string formatInt(std::int32_t v) { return std::to_string(v); }  // "%d"

std::string formatFloat(float v) {
    // "%f" of the float promoted to double: six decimals, 70.5 -> "70.500000", always with a
    // decimal point (snprintf would follow the host's numeric locale).
    char buf[400];  // the widest double in fixed notation with six decimals fits
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v),
                                         std::chars_format::fixed, 6);
    // When ec is set, end does not mark a finished text, so the result is empty.
    if (ec != std::errc{}) return {};
    return std::string(buf, end);
}

}  // namespace

ZQUserManager::ZQUserManager(std::shared_ptr<KeyValueStore> store) : store_(std::move(store)) {}

ZQUserManager& ZQUserManager::shareInstance() {
    static ZQUserManager manager;
    return manager;
}

std::shared_ptr<KeyValueStore> ZQUserManager::store() const {
    return store_ ? store_ : Platform::installed().userDefaults;
}

nlohmann::json ZQUserManager::userBasket() const {
    auto stored = store()->objectForKey(kUserBasketKey);
    if (!stored) return nlohmann::json::object();
    if (!stored->is_object()) {
        log().warn("ZQUserManager: \"{}\" holds a {}, not a dictionary; read as empty",
                   kUserBasketKey, stored->type_name());
        return nlohmann::json::object();
    }
    // stored is a local optional, so its dictionary is moved out instead of copied.
    return std::move(*stored);
}

void ZQUserManager::saveUserBasket(const nlohmann::json& basket) {
    // Tested before is_object(), so that an absent argument is dropped without an error in the
    // log.
    if (basket.is_null()) return;
    if (!basket.is_object()) {
        log().error("ZQUserManager: not storing a {} under \"{}\"; a dictionary is expected",
                    basket.type_name(), kUserBasketKey);
        return;
    }
    store()->setObject(basket, kUserBasketKey);
}

// Age is left out of the entry, so it reaches the model only.
nlohmann::json ZQUserManager::profileDictionary(const std::string& userName,
                                                const ZQUserConfig& config) {
    return nlohmann::json{{"userName", userName},
                          {"phone", config.phone},
                          {"sex", formatInt(config.sex)},
                          {"height", formatInt(config.height)},
                          {"weight", formatFloat(config.weight)}};
}

bool ZQUserManager::applyUserProfile(const std::string& appID, const std::string& userName,
                                     const std::optional<ZQUserConfig>& userConfig,
                                     ZqUserModel& model) {
    if (!ConFunc::compareUserName(userName)) {
        log().error(kUserNameRejected);
        return false;
    }
    // A missing configuration yields zeros, so the model then reads "0" for height, not its own
    // default.
    const ZQUserConfig config = userConfig.value_or(ZQUserConfig{});
    // Phones of 0 or 1 units go unchecked; a text that is not UTF-8 has no length to go by.
    const auto phoneUnits = utf16Length(config.phone);
    // "x" is one unit and passes; "13" is two units, goes through the rule and fails for want of
    // digits.
    if (!phoneUnits || (*phoneUnits >= 2 && !ConFunc::comparePhone(config.phone))) {
        log().error(kPhoneRejected);
        return false;
    }

    // One setProfile() call instead of single setters, so a reader on another thread never meets a
    // mixture of two users.
    model.setProfile({.appId = appID,
                      .name = userName,
                      .telephone = config.phone,
                      .age = formatInt(config.age),
                      .sex = formatInt(config.sex),
                      .height = formatInt(config.height),
                      .weight = formatFloat(config.weight)});

    // Read, add if absent and store as one step: two initialisations at once keep both users.
    const nlohmann::json entry = profileDictionary(userName, config);
    store()->updateObject(kUserBasketKey, [&](std::optional<nlohmann::json>& basket) {
        if (!basket || !basket->is_object()) {
            if (basket)
                log().warn("ZQUserManager: \"{}\" held a {}, not a dictionary; starting anew",
                           kUserBasketKey, basket->type_name());
            basket = nlohmann::json::object();
        }
        // If alice is stored with height 160 and comes back with 165, the model above already says
        // 165 while her entry stays at 160.
        if (!basket->contains(userName)) (*basket)[userName] = entry;
    });
    return true;
}

}  // namespace zq
