#pragma once
// MonitoredWearer: one wearer the live monitor shows. It runs a facade (ZQEcgKit) of its own on
// a client central of the shared hub, finds its recorder by address, connects, and keeps looking
// after the kit's own reconnection gives up, so a monitor left running for days comes back when
// the recorder does. What the facade reports becomes the monitor's stream messages
// (StreamMessages.h): every notification's twelve ECG samples, each result's values, every beat
// of the engine (and the rhythm events among them), the link state and the link's events
// (lost, reconnected, stalled, resumed), and when asked the clinical layer's class of each beat
// and the AF state. Recordings start and end through the facade, as
// `zqecg record --device` runs them.
//
// For the latency figures the wearer keeps, for the last minute of stream, when each frame
// entered the processor.
//
// Threading: everything on the kit's run loop.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zqecg/clinical/BeatSummary.h"
#include "zqecg/clinical/LiveAfMonitor.h"
#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/Platform.h"

namespace zq {
class ZQEcgKit;
struct ZQEcgDelegate;
struct ZQResult;
}  // namespace zq

namespace zq::web {

struct WearerOptions {
    std::string id;       // in the protocol and the API ("w1", ...)
    std::string name;     // shown on the page
    std::string address;  // the recorder's
    // Off by default, as in the facade: the clinical layer's class of each beat ("label"), with
    // the VEB and SVEB burden since the monitor started watching; the live AF monitor's state
    // ("af", on the clinical layer's beats when it runs, else on the engine's).
    bool clinical = false;
    bool rhythm = false;
};

class MonitoredWearer : public std::enable_shared_from_this<MonitoredWearer> {
public:
    // A message for every viewer; droppable ones (ECG samples) may be dropped for a slow one.
    using Sink = std::function<void(const std::shared_ptr<const std::string>& message, bool droppable)>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    static std::shared_ptr<MonitoredWearer> create(WearerOptions options, std::shared_ptr<BleCentral> central,
                                                   const Platform& platform, Sink sink);
    ~MonitoredWearer();
    MonitoredWearer(const MonitoredWearer&) = delete;
    MonitoredWearer& operator=(const MonitoredWearer&) = delete;

    // Starts looking for the recorder.
    void start();
    // Ends a running recording through the facade (its summary is written) and the link.
    void shutdown();

    // Starts a recording under name; the reason when it cannot (a bad name, one running already,
    // not connected yet).
    std::optional<std::string> startRecording(const std::string& name);
    // Ends the running recording; the reason when none runs. summary receives the last-record
    // summary as `record` prints it.
    std::optional<std::string> stopRecording(nlohmann::json& summary);

    const WearerOptions& options() const { return options_; }
    const std::string& recordingName() const { return recording_; }
    const std::string& linkState() const { return linkState_; }
    // The wearer for the API: name, address, link state, recording, latest values.
    nlohmann::json describe() const;
    // What a viewer that joins now needs to show this wearer at once (link, values, recording).
    std::vector<std::string> currentState() const;
    // When the frame holding ECG sample `sample` entered the processor (the last minute only).
    std::optional<SteadyTime> entryTimeOfSample(std::int64_t sample) const;
    std::int64_t samplesReceived() const { return frames_ * 12; }

private:
    MonitoredWearer(WearerOptions options, std::shared_ptr<BleCentral> central, const Platform& platform, Sink sink);
    void search();
    void connectTo(const BlePeripheralPtr& peripheral);
    void tick();
    void setLink(const std::string& state);
    void linkEvent(const std::string& what);
    void emit(std::string message, bool droppable = false);
    void onNotification(std::span<const std::uint8_t> data);
    void onResult(const ZQResult& r);
    void watchBeats();
    void onClinicalBeat(const clinical::ClinicalBeat& beat);

    WearerOptions options_;
    Platform platform_;
    Sink sink_;
    std::shared_ptr<ZQEcgKit> kit_;
    std::shared_ptr<ZQEcgDelegate> delegate_;
    const char tickOwner_ = 0;

    std::string linkState_ = "idle";
    bool connecting_ = false, everConnected_ = false, shutDown_ = false;
    SteadyTime connectStarted_{};
    std::string recording_;
    nlohmann::json values_;
    std::int64_t frames_ = 0;
    std::optional<clinical::LiveAfMonitor> af_;  // with options_.rhythm
    clinical::BeatSummary clinicalCounts_;      // since the monitor started watching
    int lastEvent_ = 0;
    std::int64_t lastEventSample_ = -1;
    static constexpr std::size_t kEntryRing = 1024;  // frames: about a minute
    std::array<SteadyTime, kEntryRing> entries_{};
};

}  // namespace zq::web
