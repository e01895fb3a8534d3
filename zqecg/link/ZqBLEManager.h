#pragma once
// ZqBLEManager: the kit's Bluetooth LE central. It scans for recorders advertising the recorder
// service, offers only those of the maker's name and designated model to the search callback,
// connects to the one the application picks, subscribes to the data characteristic, passes
// every notification to its delegate (the facade) and then to the pipeline's processor, and
// reconnects after an unexpected loss (10 s connection time-out, 30 s reconnection limit, both
// delayed calls on the run loop).
//
// The two byte queues of the decoder belong to the manager and outlive connections, so a
// reconnection to the same recorder carries on where its stream stopped. A connection to a
// different recorder starts with empty queues (and, unless a recording runs, a fresh processor),
// so its first frames are its own. The lowest battery level seen starts afresh with every
// connection.
//
// A recorder is offered when its parsed model code is the designated one; one of another model
// gets the code-2 error. A recorder whose advertisement has no usable manufacturer data (none,
// or fewer than 8 bytes) cannot be checked: it is offered with empty texts, and logged.
//
// Stalls: while a subscribed connection delivers nothing for 3 s the manager logs it once and
// tells the delegate (streamStalled), and again when data resumes. With
// setStallReconnectSeconds(N) it also cancels the connection after N s of silence and lets the
// ordinary reconnection bring it back.
//
// Calling back in: the application's callbacks and the delegate may call any operation of the
// manager (connect from the search callback, cancel from the disconnect callback, end a
// recording from a result), replace the callbacks or drop the delegate.
//
// Threading: everything runs on the run loop's thread, the central's callbacks included; call
// the manager from there.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zqecg/link/ZqEcgDeviceModel.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/pipeline/ZqBleQueues.h"
#include "zqecg/platform/BleCentral.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/platform/RunLoop.h"

namespace zq {

class ZqFileManager;

// The error the search callback receives.
struct ZqBleError {
    static constexpr const char* kDomain = "NSCocoaErrorDomain";
    std::string domain = kDomain;
    int code = 0;
    std::string msg;  // the user-info "msg"
    // Ours, beside the kit's text and code, for a user who must know which device and why: for
    // a refused recorder (code 2) its address, the model code read from its manufacturer data
    // and the reason in English (kNotDesignatedReason).
    std::string identifier{};
    std::optional<std::int32_t> modelCode{};
    std::string reason{};
};

// The error in one line: the kit's text and code, then the device, its model and the reason
// where the error has them ("非指定设备 (code 2): 00:5A:51:00:00:02, model 1102, not the
// recorder model this kit is set to (1101)").
std::string describe(const ZqBleError& error);

// Silence on a subscribed connection (resumed false), or its end (resumed true).
struct ZQStreamStall {
    double secondsSinceLastNotification = 0;
    bool resumed = false;
};

// The manager's delegate protocol (the facade implements it). Results come through the
// processor's part (fetchCalResult); an empty member is an operation not implemented.
struct ZqBleManagerDelegate : ZqBleDelegate {
    std::function<void(BleCentral& central)> centralManagerDidUpdateState;
    std::function<void(std::span<const std::uint8_t> value)> receiveData;
    std::function<void(const ZqEcgDeviceModel& model)> fetchZqEcgDeviceModel;  // sent by nothing
    std::function<void(const ZQStreamStall& stall)> streamStalled;
};

class ZqBLEManager final : public BleCentralDelegate, public std::enable_shared_from_this<ZqBLEManager> {
public:
    static constexpr const char* kServiceUuid = "00000010-7A51-4B28-9E3C-5D1F6A2B8C47";
    static constexpr const char* kDataCharacteristicUuid = "00000011-7A51-4B28-9E3C-5D1F6A2B8C47";
    static constexpr const char* kDeviceName = "Vantrel";
    static constexpr std::int32_t kDesignatedModelCode = 1101;
    static constexpr std::chrono::milliseconds kConnectionTimeout{10'000};
    static constexpr std::chrono::milliseconds kReconnectionTimeout{30'000};
    static constexpr std::chrono::milliseconds kStallThreshold{3'000};
    static constexpr const char* kBluetoothOffMsg = "手机蓝牙非开启状态";
    static constexpr const char* kNotDesignatedMsg = "非指定设备";
    static constexpr const char* kNotDesignatedReason = "not the recorder model this kit is set to";

    using SearchBlock =
        std::function<void(const std::optional<ZqEcgDeviceModel>& model, const std::optional<ZqBleError>& error)>;
    using Block = std::function<void()>;

    // What the manager works with; an empty member takes the installed Platform's (the file
    // manager: ZqFileManager::ShareInstance(); the profile: none).
    struct Collaborators {
        std::shared_ptr<BleCentral> central;
        std::shared_ptr<RunLoop> runLoop;
        std::shared_ptr<KeyValueStore> userDefaults;
        std::shared_ptr<ZqFileManager> fileManager;
        std::function<ProfileTexts()> profileSource;
        // The engine context its processors run in (it must outlive the manager); none gives each
        // processor one of its own, so several managers analyse side by side. The shared manager
        // runs in the default context, the process's one set of engines.
        EngineContext* engineContext = nullptr;
    };

    // A manager; it becomes the central's delegate at once (so the central reports its state).
    static std::shared_ptr<ZqBLEManager> create(Collaborators collaborators);
    static std::shared_ptr<ZqBLEManager> create() { return create(Collaborators{}); }
    // The process's manager, created on first call from the installed Platform, with the shared
    // user model as the profile.
    static std::shared_ptr<ZqBLEManager> ShareInstance();
    ~ZqBLEManager() override;

    // Operations for the facade.
    void scanForPeripherals(SearchBlock searchBlock);
    void stopScan();
    void connectPeripheral(const BlePeripheralPtr& peripheral, Block success, Block disConnect, Block failConnect);
    void cancelPeripheral();
    void startRecordWithFileName(const std::string& name);
    void endRedcording();
    static ZqEcgDeviceModel fetchEcgDeviceModel(const BleAdvertisement& advertisement) {
        return zq::fetchEcgDeviceModel(advertisement);
    }

    void setDelegate(std::weak_ptr<ZqBleManagerDelegate> delegate);
    std::weak_ptr<ZqBleManagerDelegate> delegate() const { return delegate_; }

    // Cancel and reconnect after a stall of this many seconds (none: only report stalls).
    void setStallReconnectSeconds(std::optional<double> seconds) { stallReconnectSeconds_ = seconds; }

    bool isUserDisconnect() const { return isUserDisconnect_; }
    std::int64_t peripheralState() const { return peripheralState_; }
    const BlePeripheralPtr& currentPeripheral() const { return currentPeripheral_; }
    BleCentral& centralManager() { return *central_; }
    ByteQueue& dataBuffer() { return queues_->dataBuffer; }
    ByteQueue& accData() { return queues_->accData; }
    // The pipeline, created on first use.
    ZqBleProcessor& bleProcessor();
    bool hasBleProcessor() const { return static_cast<bool>(bleProcessor_); }
    bool isStalled() const { return stalled_; }

    // BleCentralDelegate.
    void centralManagerDidUpdateState(BleCentral& central) override;
    void didDiscoverPeripheral(const BlePeripheralPtr& peripheral, const BleAdvertisement& advertisement,
                               int rssi) override;
    void didConnectPeripheral(const BlePeripheralPtr& peripheral) override;
    void didFailToConnectPeripheral(const BlePeripheralPtr& peripheral, const std::optional<BleError>& error) override;
    void didDisconnectPeripheral(const BlePeripheralPtr& peripheral, const std::optional<BleError>& error) override;
    void didDiscoverServices(const BlePeripheralPtr& peripheral, const std::vector<BleService>& services,
                             const std::optional<BleError>& error) override;
    void didDiscoverCharacteristics(const BlePeripheralPtr& peripheral, const BleService& service,
                                    const std::vector<BleCharacteristic>& characteristics,
                                    const std::optional<BleError>& error) override;
    void didDiscoverDescriptors(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic,
                                const std::vector<BleDescriptor>& descriptors,
                                const std::optional<BleError>& error) override;
    void didUpdateValue(const BlePeripheralPtr& peripheral, const BleCharacteristic& characteristic,
                        std::span<const std::uint8_t> value, const std::optional<BleError>& error) override;

private:
    explicit ZqBLEManager(Collaborators collaborators);

    void scanForService();
    void unResponseConnect();
    void reConnectPeripheral();
    void cancelreConnect();
    void startStallWatch();
    void stopStallWatch();
    void stallTick();
    void prepareForConnection(const BlePeripheralPtr& peripheral);
    void callBlock(const Block& block);

    Collaborators c_;
    std::shared_ptr<BleCentral> central_;
    std::shared_ptr<RunLoop> runLoop_;
    std::shared_ptr<ZqBleQueues> queues_;
    std::unique_ptr<ZqBleProcessor> bleProcessor_;
    std::weak_ptr<ZqBleManagerDelegate> delegate_;

    bool isUserDisconnect_ = false;
    SearchBlock searchBlock_;
    Block connectSuccessBlock_, disConnectBlock_, failConnectBlock_;
    std::int64_t peripheralState_ = 0;
    BlePeripheralPtr currentPeripheral_;
    std::string lastConnectedIdentifier_;

    // Stall watch: ticks while a subscription is up.
    static constexpr std::chrono::milliseconds kStallTick{250};
    const char stallOwner_ = 0;  // owner of the ticks, apart from the time-outs
    bool stallWatching_ = false;
    std::int64_t silentMs_ = 0;
    bool stalled_ = false;
    bool stallReconnectDone_ = false;
    std::optional<double> stallReconnectSeconds_;
};

}  // namespace zq
