/*
 * Serves one D-Bus connection to BlueZ from a thread of its own and turns what it hears into
 * events. start runs Impl::run there: open connects, subscribes and reads the first object tree,
 * then a loop runs queued commands, dispatches messages and sleeps in poll. Calls from other
 * threads become tasks in a mutex-guarded queue, with an eventfd to wake the loop. Events and
 * answers leave through post, which decides where sink and reply run. probe stands apart: it opens
 * its own connection and blocks its caller.
 */
#include "zqecg/link/bluez/BluezBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <limits>

#include "zqecg/platform/Log.h"

namespace zq::bluez {
namespace {

constexpr const char* kBluezName = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr auto kTreeTimeout = std::chrono::seconds(5);

using RawProperties = std::map<std::string, sdbus::Variant>;
using RawInterfaces = std::map<std::string, RawProperties>;
using RawTree = std::map<sdbus::ObjectPath, RawInterfaces>;

bool isKeptInterface(const std::string& name) {
    return name == kAdapterInterface || name == kDeviceInterface || name == kServiceInterface ||
           name == kCharacteristicInterface || name == kDescriptorInterface;
}

// The value of a property in one of the types the link reads; none for other types.
std::optional<PropertyValue> toValue(const sdbus::Variant& v) {
    // The type is peeked first because get throws when asked for a different one. The integer
    // types listed here all widen to int64, so a reader need not know which width was sent.
    const std::string t = v.peekValueType();
    if (t == "b") return PropertyValue(v.get<bool>());
    if (t == "n") return PropertyValue(static_cast<std::int64_t>(v.get<std::int16_t>()));
    if (t == "q") return PropertyValue(static_cast<std::int64_t>(v.get<std::uint16_t>()));
    if (t == "i") return PropertyValue(static_cast<std::int64_t>(v.get<std::int32_t>()));
    if (t == "u") return PropertyValue(static_cast<std::int64_t>(v.get<std::uint32_t>()));
    if (t == "y") return PropertyValue(static_cast<std::int64_t>(v.get<std::uint8_t>()));
    if (t == "x") return PropertyValue(static_cast<std::int64_t>(v.get<std::int64_t>()));
    if (t == "s") return PropertyValue(v.get<std::string>());
    if (t == "o") return PropertyValue(std::string(v.get<sdbus::ObjectPath>()));
    if (t == "as") return PropertyValue(v.get<std::vector<std::string>>());
    if (t == "ay") return PropertyValue(v.get<std::vector<std::uint8_t>>());
    // The shape of BlueZ's ManufacturerData: company identifier to bytes. An entry whose inner
    // variant is not a byte array is left out and the others stay.
    if (t == "a{qv}") {
        std::map<std::uint16_t, std::vector<std::uint8_t>> out;
        for (const auto& [company, inner] : v.get<std::map<std::uint16_t, sdbus::Variant>>())
            if (inner.peekValueType() == "ay") out[company] = inner.get<std::vector<std::uint8_t>>();
        return PropertyValue(std::move(out));
    }
    return std::nullopt;
}

Properties toProperties(const RawProperties& raw) {
    Properties out;
    for (const auto& [name, value] : raw) {
        // Each property has its own try, so one that cannot be read costs only itself.
        try {
            if (auto v = toValue(value)) out.emplace(name, std::move(*v));
        } catch (const sdbus::Error& e) {
            log().warn("bluez: property {} could not be read: {}", name, e.what());
        }
    }
    return out;
}

// A kept interface stays in the result even when none of its properties could be converted; its
// empty Properties still says that the object has it.
InterfaceMap toInterfaces(const RawInterfaces& raw) {
    InterfaceMap out;
    for (const auto& [name, props] : raw)
        if (isKeptInterface(name)) out.emplace(name, toProperties(props));
    return out;
}

BusError toBusError(const sdbus::Error& e) { return BusError{e.getName(), e.getMessage()}; }

// A method call's answer (an error or none), handed to reply where post puts it.
auto answerTo(const BluezBus::Post& post, const BluezBus::Reply& reply) {
    return [post, reply](sdbus::MethodReply&, const sdbus::Error* e) {
        std::optional<BusError> err;
        // The error is copied here because the posted function may run after this handler has
        // returned. On success reply gets nullopt.
        if (e) err = toBusError(*e);
        post([reply, err] { reply(err); });
    };
}

std::unique_ptr<sdbus::IConnection> openBus(const std::string& address) {
    if (address.empty()) return sdbus::createSystemBusConnection();
    return sdbus::createSessionBusConnectionWithAddress(address);
}

}  // namespace

// address, post and sink are set before the thread starts and not changed afterwards, so the bus
// thread reads them without a lock. Functions handed to post carry copies of the sink or reply,
// not a pointer to this object, so they may run after it is gone.
struct BluezBus::Impl {
    std::string address;
    Post post;
    EventSink sink;

    // Bus thread only (after start; the destructor after the thread has ended).
    std::unique_ptr<sdbus::IConnection> conn;
    std::unique_ptr<sdbus::IProxy> daemon;  // org.freedesktop.DBus
    std::unique_ptr<sdbus::IProxy> root;    // org.bluez at /
    // One proxy per object path, made at the first call and kept until the destructor. A pending
    // call belongs to its proxy, so dropping an entry early would lose the answer.
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;
    std::vector<sdbus::Slot> matches;
    std::string bluezOwner;  // unique name of org.bluez's owner; "" when none
    bool lost = false;

    std::thread thread;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    // Guards commands, and is held just long enough to add, swap out or clear them, not while a
    // task runs.
    std::mutex commandMutex;
    std::vector<Task> commands;

    std::mutex startMutex;
    std::condition_variable startDone;
    bool started = false;

    void emit(BusEvent e) {
        post([s = sink, e = std::move(e)]() mutable { s(std::move(e)); });
    }

    void enqueue(Task t) {
        {
            std::lock_guard lock(commandMutex);
            commands.push_back(std::move(t));
        }
        // The task is in the queue before the wake is written. The other way round, the loop could
        // wake, find nothing and sleep again with the task still waiting.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }

    sdbus::IProxy& proxy(const std::string& path) {
        auto& p = proxies[path];
        if (!p) p = sdbus::createProxy(*conn, kBluezName, path);
        return *p;
    }

    // An asynchronous org.bluez method call (fill adds its arguments); its answer, or the error
    // of making it, goes to reply through post.
    void send(const std::string& path, const std::string& interface, const std::string& method,
              const std::function<void(sdbus::MethodCall&)>& fill, std::chrono::milliseconds timeout,
              const Reply& reply) {
        // callMethod returns at once and the answer arrives later, while the loop processes
        // messages. The catch covers errors in building or sending the call, so reply hears of
        // those by the same route.
        try {
            sdbus::IProxy& p = proxy(path);
            auto msg = p.createMethodCall(interface, method);
            if (fill) fill(msg);
            p.callMethod(msg, answerTo(post, reply), timeout);
        } catch (const sdbus::Error& e) {
            post([reply, err = toBusError(e)] { reply(err); });
        }
    }

    void readTree() {
        event::Snapshot snap;
        try {
            RawTree raw;
            // This call blocks the bus thread: commands and signals wait until it answers or
            // kTreeTimeout passes.
            root->callMethod("GetManagedObjects").onInterface(kObjectManager).withTimeout(kTreeTimeout).storeResultsTo(raw);
            for (const auto& [path, ifaces] : raw) {
                InterfaceMap kept = toInterfaces(ifaces);
                if (!kept.empty()) snap.objects.emplace(std::string(path), std::move(kept));
            }
        } catch (const sdbus::Error& e) {
            // A failure is still sent on, as a Snapshot with an error and no objects.
            snap.error = toBusError(e);
        }
        emit(std::move(snap));
    }

    void lookUpOwner() {
        try {
            std::string owner;
            // The owner is a unique name such as :1.7. Signals carry that name as their sender,
            // not org.bluez, so the handlers compare against it.
            daemon->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kBluezName))
                .storeResultsTo(owner);
            bluezOwner = owner;
        } catch (const sdbus::Error&) {
            bluezOwner.clear();  // NameHasNoOwner: bluetoothd is not running
        }
    }

    void onObjectManager(sdbus::Message& msg) {
        // The match behind this handler names no sender, so signals from other services with an
        // object manager at / arrive too and are dropped here. While BlueZ has no owner, nothing
        // is accepted.
        if (msg.getSender() != bluezOwner || bluezOwner.empty()) return;
        try {
            const std::string member = msg.getMemberName();
            if (member == "InterfacesAdded") {
                sdbus::ObjectPath path;
                RawInterfaces raw;
                msg >> path >> raw;
                InterfaceMap kept = toInterfaces(raw);
                if (!kept.empty()) emit(event::InterfacesAdded{std::string(path), std::move(kept)});
            } else if (member == "InterfacesRemoved") {
                sdbus::ObjectPath path;
                std::vector<std::string> names;
                msg >> path >> names;
                std::vector<std::string> kept;
                for (auto& n : names)
                    if (isKeptInterface(n)) kept.push_back(std::move(n));
                if (!kept.empty()) emit(event::InterfacesRemoved{std::string(path), std::move(kept)});
            }
        } catch (const sdbus::Error& e) {
            log().warn("bluez: a malformed {} signal was ignored: {}", msg.getMemberName(), e.what());
        }
    }

    void onPropertiesChanged(sdbus::Message& msg) {
        if (msg.getSender() != bluezOwner || bluezOwner.empty()) return;
        try {
            std::string iface;
            RawProperties changed;
            std::vector<std::string> invalidated;
            msg >> iface >> changed >> invalidated;
            if (!isKeptInterface(iface)) return;
            // changed carries new values, while invalidated lists names whose value changed
            // without the new one being sent.
            emit(event::PropertiesChanged{msg.getPath(), iface, toProperties(changed), std::move(invalidated)});
        } catch (const sdbus::Error& e) {
            log().warn("bluez: a malformed PropertiesChanged signal was ignored: {}", e.what());
        }
    }

    void onNameOwnerChanged(sdbus::Message& msg) {
        try {
            std::string name, oldOwner, newOwner;
            msg >> name >> oldOwner >> newOwner;
            if (name != kBluezName) return;
            // The owner is stored before the tree is read, so later signals from the new
            // bluetoothd pass the sender check. A restart shows as ServiceOwner false,
            // ServiceOwner true, then a fresh Snapshot.
            bluezOwner = newOwner;
            emit(event::ServiceOwner{!newOwner.empty()});
            if (!newOwner.empty()) readTree();
        } catch (const sdbus::Error& e) {
            log().warn("bluez: a malformed NameOwnerChanged signal was ignored: {}", e.what());
        }
    }

    // The first round: connection, matches, owner, tree. False when the bus cannot be used.
    bool open() {
        try {
            conn = openBus(address);
            daemon = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
            root = sdbus::createProxy(*conn, kBluezName, "/");
            // The matches are in place before the owner and tree are read. A change in between
            // then still reaches a handler; in the reverse order it could be in neither the
            // snapshot nor a signal.
            matches.push_back(conn->addMatch(
                "type='signal',interface='org.freedesktop.DBus.ObjectManager',path='/'",
                [this](sdbus::Message& m) { onObjectManager(m); }));
            matches.push_back(conn->addMatch(
                "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                "path_namespace='/org/bluez'",
                [this](sdbus::Message& m) { onPropertiesChanged(m); }));
            matches.push_back(conn->addMatch(
                "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                "member='NameOwnerChanged',arg0='org.bluez'",
                [this](sdbus::Message& m) { onNameOwnerChanged(m); }));
        } catch (const sdbus::Error& e) {
            emit(event::BusLost{toBusError(e)});
            return false;
        }
        lookUpOwner();
        emit(event::ServiceOwner{!bluezOwner.empty()});
        if (!bluezOwner.empty()) readTree();
        return true;
    }

    void runCommands() {
        std::vector<Task> batch;
        {
            std::lock_guard lock(commandMutex);
            // The whole batch is taken under the lock and run after its release, so a slow task
            // does not block callers of enqueue.
            batch.swap(commands);
        }
        for (Task& t : batch) {
            // An exception leaving the thread function would end the process, and here it would
            // also cost the rest of the batch.
            try {
                t();
            } catch (const std::exception& e) {
                log().error("bluez: a bus operation failed: {}", e.what());
            }
        }
    }

    void markStarted() {
        std::lock_guard lock(startMutex);
        started = true;
        startDone.notify_all();
    }

    void run() {
        const bool ok = open();
        markStarted();
        while (!stopping) {
            // Commands come before the poll data is read, because a call sent here can bring a new
            // timeout that the poll below must respect.
            if (ok && !lost) runCommands();
            int timeoutMs = -1;
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
            nfds_t n = 1;
            if (ok && !lost) {
                try {
                    // Messages already in sd-bus's own queue do not make the descriptor readable,
                    // so they are all handled before the loop may sleep.
                    while (!stopping && conn->processPendingRequest()) {
                    }
                    const auto pd = conn->getEventLoopPollData();
                    fds[1] = {pd.fd, pd.events, 0};
                    n = 2;
                    // timeout_usec is a moment on the monotonic clock, not a duration, and the
                    // largest value means none. The remainder is rounded up so that poll does not
                    // wake too early: 1500 microseconds give (1500 + 999) / 1000 = 2 ms. The cap
                    // of 60000 keeps the cast to int in range; waking before the deadline just
                    // goes round the loop again.
                    if (pd.timeout_usec != std::numeric_limits<std::uint64_t>::max()) {
                        timespec now{};
                        ::clock_gettime(CLOCK_MONOTONIC, &now);
                        const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
                        timeoutMs = pd.timeout_usec <= nowUs ? 0 : static_cast<int>(std::min<std::uint64_t>(
                                                                       (pd.timeout_usec - nowUs + 999) / 1000, 60000));
                    }
                } catch (const sdbus::Error& e) {
                    lost = true;
                    log().error("bluez: the D-Bus connection failed: {}", e.what());
                    emit(event::BusLost{toBusError(e)});
                    // With lost set, the loop from now on waits on wakeFd alone and without a
                    // timeout.
                    continue;
                }
            } else {
                // Nothing to serve: drop what is asked until the central goes.
                std::lock_guard lock(commandMutex);
                commands.clear();
            }
            if (stopping) break;
            const int r = ::poll(fds, n, timeoutMs);
            if (r < 0 && errno != EINTR) {
                log().error("bluez: poll failed ({})", errno);
                break;
            }
            // One read sets the eventfd counter back to 0, however many wakes were written. It
            // comes before runCommands takes the queue, so a task added after that writes again
            // and ends the next poll.
            if (fds[0].revents & POLLIN) {
                std::uint64_t v = 0;
                [[maybe_unused]] const auto got = ::read(wakeFd, &v, sizeof v);
            }
        }
    }
};

BluezBus::BluezBus(std::string address, Post post, EventSink sink) : impl_(std::make_shared<Impl>()) {
    impl_->address = std::move(address);
    impl_->post = std::move(post);
    impl_->sink = std::move(sink);
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

BluezBus::~BluezBus() {
    // stopping is set before the wake, so the woken loop sees it. The join waits for the batch or
    // blocking call in progress; tasks still queued are dropped without running.
    impl_->stopping = true;
    if (impl_->thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(impl_->wakeFd, &one, sizeof one);
        impl_->thread.join();
    }
    // The thread has ended: the bus objects go on this one, proxies (and their pending calls)
    // and matches before the connection.
    impl_->proxies.clear();
    impl_->root.reset();
    impl_->daemon.reset();
    impl_->matches.clear();
    impl_->conn.reset();
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

void BluezBus::start(std::chrono::milliseconds wait) {
    Impl* impl = impl_.get();
    impl->thread = std::thread([impl] { impl->run(); });
    std::unique_lock lock(impl->startMutex);
    // Returns when the first round is over or wait has passed, whichever is sooner, and the thread
    // goes on in both cases. A failed open also ends the wait and is reported as a BusLost event.
    impl->startDone.wait_for(lock, wait, [impl] { return impl->started; });
}

void BluezBus::call(std::string path, std::string interface, std::string method, std::chrono::milliseconds timeout,
                    Reply reply) {
    // A raw pointer is enough: tasks run on the bus thread, which the destructor joins before
    // impl_ is released.
    Impl* impl = impl_.get();
    impl->enqueue([impl, path = std::move(path), interface = std::move(interface), method = std::move(method), timeout,
                   reply = std::move(reply)] { impl->send(path, interface, method, {}, timeout, reply); });
}

void BluezBus::setDiscoveryFilter(std::string adapterPath, std::vector<std::string> uuids, Reply reply) {
    Impl* impl = impl_.get();
    impl->enqueue([impl, path = std::move(adapterPath), uuids = std::move(uuids), reply = std::move(reply)] {
        // uuids may be held by reference because send calls fill before it returns. With no UUIDs
        // the key is left out rather than sent empty.
        const auto fill = [&uuids](sdbus::MethodCall& msg) {
            std::map<std::string, sdbus::Variant> filter;
            filter.emplace("Transport", sdbus::Variant(std::string("le")));
            if (!uuids.empty()) filter.emplace("UUIDs", sdbus::Variant(uuids));
            msg << filter;
        };
        impl->send(path, kAdapterInterface, "SetDiscoveryFilter", fill, std::chrono::seconds(5), reply);
    });
}

// Checks the bus, then BlueZ's name, then its adapters, and problem describes the first step that
// failed. timeout applies to each of the two calls, not to their sum.
BluezBus::Probe BluezBus::probe(const std::string& address, std::chrono::milliseconds timeout) {
    Probe p;
    try {
        auto conn = openBus(address);
        p.busReachable = true;
        auto daemon = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        try {
            std::string owner;
            daemon->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withTimeout(timeout)
                .withArguments(std::string(kBluezName)).storeResultsTo(owner);
            p.bluezPresent = true;
        } catch (const sdbus::Error&) {
            p.problem = "BlueZ (org.bluez) is not on the system bus: is the bluetooth service running?";
            return p;
        }
        auto root = sdbus::createProxy(*conn, kBluezName, "/");
        RawTree raw;
        root->callMethod("GetManagedObjects").onInterface(kObjectManager).withTimeout(timeout).storeResultsTo(raw);
        for (const auto& [path, ifaces] : raw)
            if (ifaces.count(kAdapterInterface)) p.adapters.push_back(std::string(path));
        if (p.adapters.empty()) p.problem = "BlueZ has no Bluetooth adapter";
    } catch (const sdbus::Error& e) {
        // busReachable tells the stages apart: still false, openBus threw; true, a later step did.
        if (!p.busReachable)
            p.problem = "the system bus cannot be reached (" + e.getMessage() + ")";
        else
            p.problem = "BlueZ did not answer (" + e.getName() + ": " + e.getMessage() + ")";
    }
    return p;
}

}  // namespace zq::bluez
