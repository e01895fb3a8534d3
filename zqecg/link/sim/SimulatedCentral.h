#pragma once
// SimulatedCentral: a BleCentral backend without hardware. It holds virtual recorders that
// advertise (name, service UUID, manufacturer data built from a model code, serial and date as
// the device identity reads them), answer connection requests after a latency, offer the
// recorder service with its data characteristic, and stream 64-byte notifications, one every
// 60 ms, from a simulated session (zqecg/sim/SessionSimulator) or a record file (read through
// zqecg/storage/RecordFileReader). A recorder holds its signal while it sends nothing, so what
// it sends is its signal without gaps.
//
// Timing comes from the run loop: on an AsioRunLoop the recorders stream in real time; on a
// ManualRunLoop an hour of recording passes as fast as the pipeline can take it.
//
// Faults, each scheduled in the options or injected at any moment: refuse or ignore connection
// requests, drop the link (and stay away for a while), go silent while staying connected, power
// the adapter off and on; and, in the advertisement, another model code, another name, missing
// or short manufacturer data.
//
// Platform conventions followed: each peripheral is reported once per scan; a connection
// request stays pending until it is made, refused or cancelled (also while the recorder is away
// or the adapter is off); cancelling a connection is reported as a disconnection, withdrawing
// a pending request is not reported; powering off ends every connection with a disconnection
// report.
//
// Threading: like every central, it belongs to its run loop's thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/RunLoop.h"
#include "zqecg/sim/SessionSimulator.h"

namespace zq::linksim {

// Answers a recorder gives to a connection request.
enum class ConnectAnswer { Accept, Refuse, Ignore };
enum class ManufacturerDataKind { Full, Missing, Short };

struct VirtualRecorderOptions {
    std::string name = "Vantrel";
    std::string identifier;  // empty: "SIM-RECORDER-<n>"
    int rssi = -58;
    std::vector<std::string> advertisedServices = {"00000010-7A51-4B28-9E3C-5D1F6A2B8C47"};
    // Manufacturer data.
    std::uint16_t companyId = 0x1234;
    std::int32_t modelCode = 1101;
    std::int32_t serial = 1;
    int year = 21, month = 6, day = 15;
    ManufacturerDataKind manufacturerData = ManufacturerDataKind::Full;

    std::chrono::milliseconds connectLatency{250};
    ConnectAnswer connectAnswer = ConnectAnswer::Accept;

    // The signal: a record file when set, otherwise the session.
    sim::SessionOptions session;
    std::filesystem::path recordFile;
    bool loopRecordFile = false;

    // Scheduled faults, counted from the first subscription. Each happens once.
    std::optional<std::chrono::milliseconds> dropLinkAfter;  // the link drops ...
    std::chrono::milliseconds awayAfterDrop{0};              // ... and the recorder is away this long
    std::optional<std::chrono::milliseconds> silentAfter;    // notifications stop ...
    std::chrono::milliseconds silentFor{0};                  // ... for this long, connected
};

class SimulatedCentral;

class VirtualRecorder {
public:
    const VirtualRecorderOptions& options() const { return options_; }
    const BlePeripheralPtr& peripheral() const { return peripheral_; }
    BleAdvertisement advertisement() const;

    // Faults, at once.
    void dropLink(std::chrono::milliseconds awayFor);
    void goSilent(std::chrono::milliseconds duration);
    void setConnectAnswer(ConnectAnswer answer) { options_.connectAnswer = answer; }

    bool connected() const { return connected_; }
    bool subscribed() const { return subscribed_; }
    bool away() const { return away_; }
    bool silent() const { return silent_; }
    // Whether the signal has run out (a record file's end, a session's end).
    bool signalDone() const;
    std::int64_t notificationsSent() const { return notificationsSent_; }
    std::int64_t framesSent() const { return framesSent_; }
    std::int64_t connections() const { return connections_; }
    // The session behind the signal (none for a record file): its truth so far.
    const sim::SessionSimulator* session() const { return session_.get(); }

    VirtualRecorder(SimulatedCentral& central, VirtualRecorderOptions options, int index);
    ~VirtualRecorder();
    VirtualRecorder(const VirtualRecorder&) = delete;
    VirtualRecorder& operator=(const VirtualRecorder&) = delete;

private:
    friend class SimulatedCentral;
    class Peripheral;
    class FileSource;

    std::vector<std::uint8_t> nextNotification();
    void startStreaming();
    void stopStreaming();
    void tick();

    SimulatedCentral& central_;
    VirtualRecorderOptions options_;
    BlePeripheralPtr peripheral_;
    std::unique_ptr<sim::SessionSimulator> session_;
    std::unique_ptr<FileSource> file_;

    bool pending_ = false;  // a connection request waits
    std::uint64_t requestGeneration_ = 0;
    bool connected_ = false;
    bool subscribed_ = false;
    bool away_ = false;
    bool silent_ = false;
    bool faultsScheduled_ = false;
    std::int64_t notificationsSent_ = 0;
    std::int64_t framesSent_ = 0;
    std::int64_t connections_ = 0;
    const char tickOwner_ = 0;  // the stream's ticks, apart from the recorder's other calls
};

class SimulatedCentral final : public BleCentral {
public:
    // Callbacks go to the delegate as calls on runLoop. The adapter starts powered on.
    explicit SimulatedCentral(std::shared_ptr<RunLoop> runLoop);
    ~SimulatedCentral() override;

    VirtualRecorder& addRecorder(VirtualRecorderOptions options);
    const std::vector<std::unique_ptr<VirtualRecorder>>& recorders() const { return recorders_; }
    VirtualRecorder* recorderOf(const BlePeripheralPtr& peripheral) const;

    // The adapter.
    void powerOff();
    void powerOn();
    // Any state, reported to the delegate (PoweredOff ends the connections as powerOff does).
    void setState(BleManagerState state);

    // BleCentral.
    void setDelegate(std::weak_ptr<BleCentralDelegate> delegate) override;
    BleManagerState state() const override { return state_; }
    void scanForPeripherals(const std::vector<std::string>& serviceUuids, const BleScanOptions& options) override;
    void stopScan() override;
    bool isScanning() const override { return scanning_; }
    void connectPeripheral(const BlePeripheralPtr& peripheral, const BleConnectOptions& options) override;
    void cancelPeripheralConnection(const BlePeripheralPtr& peripheral) override;
    void discoverServices(const BlePeripheralPtr& peripheral) override;
    void discoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service) override;
    void discoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic) override;
    void setNotifyValue(bool enabled, const BlePeripheralPtr& peripheral,
                        const BleCharacteristic& characteristic) override;

    RunLoop& runLoop() { return *runLoop_; }

private:
    friend class VirtualRecorder;
    // Runs fn on the loop with the delegate, unless the central or the delegate is gone.
    void report(std::function<void(BleCentralDelegate&)> fn);
    void announce();  // reports the recorders not yet seen by the running scan
    void answerRequest(VirtualRecorder& r);  // schedules the answer to a pending request
    void disconnect(VirtualRecorder& r, std::optional<BleError> error);
    bool poweredOn() const { return state_ == BleManagerState::PoweredOn; }

    std::shared_ptr<RunLoop> runLoop_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::weak_ptr<BleCentralDelegate> delegate_;
    BleManagerState state_ = BleManagerState::PoweredOn;
    std::vector<std::unique_ptr<VirtualRecorder>> recorders_;
    bool scanning_ = false;
    std::vector<std::string> scanServices_;
    std::set<std::string> seenThisScan_;
    std::uint64_t scanGeneration_ = 0;
};

}  // namespace zq::linksim
