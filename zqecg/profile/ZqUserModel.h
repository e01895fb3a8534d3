#pragma once
// ZqUserModel: the current user's profile, all values texts. One shared instance lives for
// the process; initialisation overwrites it, the pipeline reads height, weight and age, the
// uploader reads appId and name.
//
// Threading: safe for concurrent use. Each accessor is atomic; profile() and setProfile()
// read and write all fields as one step, so a reader on another thread never sees half of
// one user and half of another. Not copyable.
#include <mutex>
#include <string>
#include <utility>

#include "zqecg/profile/DefaultProfile.h"

namespace zq {

class ZqUserModel {
public:
    // All fields at once; the member initialisers are the model's defaults.
    struct Profile {
        std::string appId;
        std::string name;
        std::string telephone;
        std::string age = defaultProfileText(&DefaultBodyProfile::age);
        std::string sex = "0";
        std::string height = defaultProfileText(&DefaultBodyProfile::height);
        std::string weight = defaultProfileText(&DefaultBodyProfile::weight);

        bool operator==(const Profile&) const = default;
    };

    // A model holding the defaults.
    ZqUserModel() = default;
    ZqUserModel(const ZqUserModel&) = delete;
    ZqUserModel& operator=(const ZqUserModel&) = delete;

    // The process's model, created with the defaults on first call (thread-safe).
    static ZqUserModel& sharedInstance();

    // Puts every field back to its default.
    void setDefault() { setProfile(Profile{}); }

    Profile profile() const;
    void setProfile(Profile profile);

    std::string appId() const { return get(&Profile::appId); }
    std::string name() const { return get(&Profile::name); }
    std::string telephone() const { return get(&Profile::telephone); }
    std::string age() const { return get(&Profile::age); }
    std::string sex() const { return get(&Profile::sex); }
    std::string height() const { return get(&Profile::height); }
    std::string weight() const { return get(&Profile::weight); }

    void setAppId(std::string v) { set(&Profile::appId, std::move(v)); }
    void setName(std::string v) { set(&Profile::name, std::move(v)); }
    void setTelephone(std::string v) { set(&Profile::telephone, std::move(v)); }
    void setAge(std::string v) { set(&Profile::age, std::move(v)); }
    void setSex(std::string v) { set(&Profile::sex, std::move(v)); }
    void setHeight(std::string v) { set(&Profile::height, std::move(v)); }
    void setWeight(std::string v) { set(&Profile::weight, std::move(v)); }

private:
    std::string get(std::string Profile::*field) const;
    void set(std::string Profile::*field, std::string value);

    mutable std::mutex mutex_;
    Profile profile_;
};

}  // namespace zq
