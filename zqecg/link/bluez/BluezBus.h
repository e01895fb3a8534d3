#pragma once
// BluezBus: the BlueZ backend's D-Bus side. It owns one bus connection and the thread that runs
// its event loop; every bus operation (calls, signal matching, message parsing) happens on that
// thread and nowhere else. What BlueZ reports arrives as plain values (BusEvent), and method
// replies as CallResult, both handed to the `post` function given at construction, which the
// central uses to move them onto the kit's run loop.
//
// Only the parts of BlueZ's object tree the link reads are kept: org.bluez.Adapter1, Device1,
// GattService1, GattCharacteristic1 and GattDescriptor1, with property values of the types they
// use. Signals of other senders than the current owner of org.bluez are dropped.
//
// Threading: start, call and stop are for one thread (the central's); the constructor and
// destructor too. Nothing given to `post` runs on the caller's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zq::bluez {

using PropertyValue = std::variant<bool, std::int64_t, std::string, std::vector<std::string>, std::vector<std::uint8_t>,
                                   std::map<std::uint16_t, std::vector<std::uint8_t>>>;
using Properties = std::map<std::string, PropertyValue>;
using InterfaceMap = std::map<std::string, Properties>;  // interface name -> its properties

inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kDescriptorInterface = "org.bluez.GattDescriptor1";

struct BusError {
    std::string name;  // the D-Bus error name
    std::string message;
};

namespace event {
// The bus could not be opened, or it went away.
struct BusLost {
    BusError error;
};
// org.bluez has an owner (present) or none; a new owner comes with a fresh Snapshot.
struct ServiceOwner {
    bool present = false;
};
// The whole tree (GetManagedObjects); error set when it could not be read.
struct Snapshot {
    std::map<std::string, InterfaceMap> objects;
    std::optional<BusError> error;
};
struct InterfacesAdded {
    std::string path;
    InterfaceMap interfaces;
};
struct InterfacesRemoved {
    std::string path;
    std::vector<std::string> interfaces;
};
struct PropertiesChanged {
    std::string path;
    std::string interface;
    Properties changed;
    std::vector<std::string> invalidated;
};
}  // namespace event

using BusEvent = std::variant<event::BusLost, event::ServiceOwner, event::Snapshot, event::InterfacesAdded,
                              event::InterfacesRemoved, event::PropertiesChanged>;

class BluezBus {
public:
    using Task = std::function<void()>;
    using Post = std::function<void(Task)>;
    using EventSink = std::function<void(BusEvent)>;              // runs where post puts it
    using Reply = std::function<void(std::optional<BusError>)>;  // runs where post puts it

    // address: a D-Bus address; empty for the system bus ($DBUS_SYSTEM_BUS_ADDRESS or the
    // standard socket).
    BluezBus(std::string address, Post post, EventSink sink);
    ~BluezBus();  // stops the thread; replies not yet delivered are dropped
    BluezBus(const BluezBus&) = delete;
    BluezBus& operator=(const BluezBus&) = delete;

    // Opens the connection on the bus thread, installs the signal matches and reads the tree.
    // Waits up to `wait` for that first round, so its events are posted before start returns
    // (they still run on the loop, in order, after it).
    void start(std::chrono::milliseconds wait);

    // An org.bluez method without arguments and results (Connect, StartNotify, ...).
    void call(std::string path, std::string interface, std::string method, std::chrono::milliseconds timeout,
              Reply reply);
    // Adapter1.SetDiscoveryFilter with Transport "le" and these (BlueZ-form) UUIDs.
    void setDiscoveryFilter(std::string adapterPath, std::vector<std::string> uuids, Reply reply);

    // Whether a bus answers at address (empty: the system bus) and org.bluez is on it, and the
    // adapters it has; for choosing a backend. Blocking, bounded by timeout.
    struct Probe {
        bool busReachable = false;
        bool bluezPresent = false;
        std::vector<std::string> adapters;  // object paths
        std::string problem;                // why not, for the user
    };
    static Probe probe(const std::string& address, std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zq::bluez
