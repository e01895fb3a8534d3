/*
 * Wires a processor to its own queues, a key-value store, a profile source and a delegate, then
 * pushes a record's frames through it. Each result comes back through the delegate, enters the
 * tally and goes on to the caller's observer. The path form of run opens a reader and hands over
 * to the reader form.
 */
#include "zqecg/storage/RecordReplay.h"

#include <string>
#include <utility>

#include "zqecg/profile/DefaultProfile.h"

namespace zq {

std::function<ProfileTexts()> RecordReplay::fixedProfile(ProfileTexts texts) {
    return [texts = std::move(texts)] { return texts; };
}

ProfileTexts RecordReplay::defaultProfile() {
    return ProfileTexts{defaultProfileText(&DefaultBodyProfile::height), defaultProfileText(&DefaultBodyProfile::weight),
                        defaultProfileText(&DefaultBodyProfile::age)};
}

RecordReplay::RecordReplay(Options options)
    : queues_(std::make_shared<ZqBleQueues>()),
      processor_(queues_, options.context),
      userDefaults_(options.userDefaults ? std::move(options.userDefaults) : std::make_shared<MemoryKeyValueStore>()),
      delegate_(std::make_shared<ZqBleDelegate>()) {
    processor_.setUserDefaults(userDefaults_);
    processor_.setProfileSource(options.profile ? std::move(options.profile) : fixedProfile(defaultProfile()));
    processor_.setAnalysisEnabled(options.analysis);
    // Capturing this holds because a replay can be neither copied nor moved. onResult_ is looked
    // up at each result, so an observer set after construction is still called.
    delegate_->fetchCalResult = [this](const ZQResult& r) {
        tally_.add(r, processor_.lastEcgOutput());
        if (onResult_) onResult_(r);
    };
    processor_.setDelegate(delegate_);
}

RecordReplay::~RecordReplay() = default;

RecordReadReport RecordReplay::run(RecordFileReader& reader) {
    DeviceFrame frame;
    while (reader.next(frame)) feed(frame);
    return reader.report();
}

RecordReadReport RecordReplay::run(const std::filesystem::path& path) {
    RecordFileReader reader(path);
    return run(reader);
}

}  // namespace zq
