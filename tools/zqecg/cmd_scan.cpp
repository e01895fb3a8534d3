// zqecg scan: the recorders in reach, through the kit's scan (BlueZ, or simulated recorders with
// --simulate; without Bluetooth and without --simulate it fails with what to do). One
// tab-separated line per device the kit reports: "recorder" for one it offers (address, device
// number, model, RSSI, name), "refused" for one it turns away, with the kit's text and code and
// the reason in English.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "CheckedOutput.h"
#include "Command.h"
#include "LinkBackend.h"
#include "OptionChecks.h"
#include "zqecg/platform/Log.h"
#include "zqecg/sdk/ZQEcgKit.h"

namespace zq::tool {
namespace {

struct ScanArgs {
    bool simulate = false;
    double seconds = 5;
};

std::atomic<bool> scanInterrupted{false};
extern "C" void onScanInterrupt(int) { scanInterrupted = true; }

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

void runScan(const ScanArgs& a) {
    setLogLevel(spdlog::level::err);  // the kit's log stays out of the listing
    std::signal(SIGINT, onScanInterrupt);
    std::signal(SIGTERM, onScanInterrupt);
    LinkBackend backend({.simulate = a.simulate, .realtime = false, .session = {}});
    auto kit = ZQEcgKit::create();
    int recorders = 0, refused = 0;
    std::optional<ZqBleError> off;
    printStdout("status\taddress\tdevice number\tmodel\tRSSI\tname or reason\n");
    backend.platform().runLoop->post([&] {
        kit->scanForPeripherals([&](const std::optional<ZqEcgDeviceModel>& m, const std::optional<ZqBleError>& e) {
            const CentralTap::Discovery* d = backend.tap().current();
            if (e && e->code == 1) {
                off = e;
                return;
            }
            if (e) {
                ++refused;
                const ZqEcgDeviceModel parsed = d ? fetchEcgDeviceModel(d->advertisement) : ZqEcgDeviceModel{};
                printStdout("refused\t%s\t%s\t%s\t%s\t%s (code %d)%s%s\n",
                            orDash(d ? d->peripheral->identifier() : e->identifier).c_str(),
                            orDash(parsed.currentDeviceNo).c_str(), orDash(parsed.hardwareVersion).c_str(),
                            d ? std::to_string(d->rssi).c_str() : "-", e->msg.c_str(), e->code,
                            e->reason.empty() ? "" : ": ", e->reason.c_str());
                return;
            }
            if (!m) return;
            ++recorders;
            printStdout("recorder\t%s\t%s\t%s\t%s\t%s\n", m->peripheral->identifier().c_str(),
                        orDash(m->currentDeviceNo).c_str(), orDash(m->hardwareVersion).c_str(),
                        d ? std::to_string(d->rssi).c_str() : "-", m->peripheral->name().c_str());
        });
    });
    backend.run([&] { return !off && !scanInterrupted && backend.loopSeconds() < a.seconds; });
    kit->stopScan();
    const auto state = kit->bleManager().peripheralState();
    if (off || state != 5)
        throw std::runtime_error("Bluetooth is not on (" + std::string(ZqBLEManager::kBluetoothOffMsg) + ", state " +
                                 std::to_string(state) + ")");
    std::fprintf(stderr, "zqecg: %d recorder%s found, %d refused\n", recorders, recorders == 1 ? "" : "s", refused);
}

Registration scanReg([](CommandLine& app) {
    auto a = std::make_shared<ScanArgs>();
    auto cmd = app.add_subcommand("scan", "List the recorders in reach (and those the kit refuses)");
    cmd.add_flag("--simulate", a->simulate, "Simulated recorders instead of BlueZ");
    addNumber(cmd, "--seconds", a->seconds, "How long to scan (default 5)", between(0.2, 3600));
    cmd.callback([a] { runScan(*a); });
});

}  // namespace
}  // namespace zq::tool
