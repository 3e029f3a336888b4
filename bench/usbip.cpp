// The update's 7168 one-byte EEPROM writes through the USB object (opened
// with open(_HW2, 1)) and the driver stand-in, by two buses side by side in
// the same iterations: the simulated bus (the device model in process, the
// floor) and the USB/IP bus (loopback TCP to the virtual-scope server in
// this process, the same device model behind it).
// - BM_UpdateAt1msLatency: the device answers each transfer 1 ms after it
//   starts (a full-speed USB frame). `floor_ratio` is the USB/IP bus's time
//   against the simulated bus's; the USB/IP bus may add at most 5 %.
//   `frame_ratio` compares it with 7168 x 1 ms.
// - BM_RoundTripAtZeroLatency: the device answers at once; `usbip_us` and
//   `sim_us` are the time of one transfer by each bus, `floor_ratio` the
//   one against the other.
// Run on an otherwise idle machine: `/usr/bin/time -v bench_usbip`. On a
// machine busy with builds the wake-ups of the two threads of each transfer
// (bus and server) come late and the ratio grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/windrvr/bus_sim.h"
#include "platform/windrvr/bus_usbip.h"
#include "platform/windrvr/windrvr.h"
#include "simulator/scope.h"
#include "tools/romwrite/usb.h"
#include "tools/virtual-scope/server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t BYTES = 7168;

// A USB object opened on a driver stand-in over one bus.
struct Stack {
    std::shared_ptr<sim::Scope> scope = std::make_shared<sim::Scope>();
    std::unique_ptr<vscope::Server> server;  // for the USB/IP bus
    std::shared_ptr<windrvr::Driver> driver;
    USB usb;
    bool opened = false;

    explicit Stack(bool usbip) {
        std::shared_ptr<windrvr::Bus> bus;
        if (usbip) {
            vscope::ServerOptions options;
            options.port = 0;
            server = std::make_unique<vscope::Server>(std::vector<sim::Scope*>{scope.get()}, options);
            std::string error;
            if (!server->start(error)) return;
            bus = std::make_shared<windrvr::UsbipBus>(
                std::vector<windrvr::UsbipServer>{{"127.0.0.1", server->port()}});
        } else {
            bus = std::make_shared<windrvr::SimBus>(std::vector<std::shared_ptr<sim::Scope>>{scope});
        }
        driver = std::make_shared<windrvr::Driver>(std::vector<std::shared_ptr<windrvr::Bus>>{bus});
        windrvr::installDriver(driver);
        // The relay pulses of the open pause 20 ms each; not what is measured.
        const win32::SleepHook previous = win32::setSleepHook([](DWORD) {});
        opened = usb.open(_HW2, 1);
        win32::setSleepHook(previous);
    }
    ~Stack() {
        windrvr::installDriver(driver);
        usb.close();
        windrvr::removeDriver();
        if (server) server->stop();
    }

    void latency(std::chrono::microseconds l) {
        sim::Faults faults;
        faults.latency = l;
        scope->setFaults(faults);
    }

    // `count` writes from address 0; seconds, or -1 when one failed.
    double writes(uint16_t count) {
        windrvr::installDriver(driver);
        const auto start = Clock::now();
        for (uint16_t address = 0; address < count; ++address) {
            const uint8_t byte = static_cast<uint8_t>(address * 7);
            if (!usb.writeEeprom(&byte, address, 1, 500)) return -1;
        }
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        scope->clearLog();
        return s;
    }
};

void sideBySide(benchmark::State& state, std::chrono::microseconds latency, uint16_t count) {
    Stack sim(false), usbip(true);
    if (!sim.opened || !usbip.opened) {
        state.SkipWithError("an oscilloscope did not open");
        return;
    }
    sim.latency(latency);
    usbip.latency(latency);
    double simTotal = 0, usbipTotal = 0;
    for (auto _ : state) {
        const double floor = sim.writes(count);
        const double bus = usbip.writes(count);
        if (floor < 0 || bus < 0) {
            state.SkipWithError("a write failed");
            return;
        }
        state.SetIterationTime(bus);
        simTotal += floor;
        usbipTotal += bus;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["floor_ratio"] = usbipTotal / simTotal;
    state.counters["usbip_us"] = usbipTotal / n / count * 1e6;
    state.counters["sim_us"] = simTotal / n / count * 1e6;
    if (latency.count() > 0)
        state.counters["frame_ratio"] =
            usbipTotal / n / (count * std::chrono::duration<double>(latency).count());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void BM_UpdateAt1msLatency(benchmark::State& state) {
    sideBySide(state, std::chrono::microseconds(1000), BYTES);
}
BENCHMARK(BM_UpdateAt1msLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RoundTripAtZeroLatency(benchmark::State& state) {
    sideBySide(state, std::chrono::microseconds(0), BYTES);
}
BENCHMARK(BM_RoundTripAtZeroLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
