// The update's 7168 one-byte EEPROM writes through the whole stack: USB
// object, vendor requests, driver connection (a driver handle opened and
// closed per transfer), driver stand-in, simulated oscilloscope. Each
// benchmark runs its floor side by side in the same iterations and reports
// `floor_ratio`, its time against that floor:
// - Latency: the device answers each transfer 125 us after it starts (one
//   high-speed microframe); the floor is the same writes sent straight to
//   the device model; `latency_ratio` (mean), `median_latency_ratio` and
//   `best_latency_ratio` (over the iterations) compare with 7168 x 125 us.
// - Overhead: the device answers at once; the floor is the direct call into
//   the device model, and `stack_ns_per_byte` is what the stack adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/windrvr/bus_sim.h"
#include "platform/windrvr/windrvr.h"
#include "simulator/scope.h"
#include "tools/romwrite/usb.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t BYTES = 7168;
constexpr auto MICROFRAME = std::chrono::microseconds(125);

struct Stack {
    std::shared_ptr<sim::Scope> scope = std::make_shared<sim::Scope>();
    std::shared_ptr<windrvr::Driver> driver;
    USB usb;

    Stack() {
        driver = std::make_shared<windrvr::Driver>(std::vector<std::shared_ptr<windrvr::Bus>>{
            std::make_shared<windrvr::SimBus>(std::vector<std::shared_ptr<sim::Scope>>{scope})});
        windrvr::installDriver(driver);
        // The relay pulses of the open pause 20 ms each; not what is measured.
        const win32::SleepHook previous = win32::setSleepHook([](DWORD) {});
        opened = usb.open(_HW2, 1);
        win32::setSleepHook(previous);
    }
    ~Stack() {
        usb.close();
        windrvr::removeDriver();
    }
    bool opened = false;
};

double throughStack(Stack& s) {
    const auto start = Clock::now();
    for (uint16_t address = 0; address < BYTES; ++address) {
        const uint8_t byte = static_cast<uint8_t>(address);
        if (!s.usb.writeEeprom(&byte, address, 1, 500)) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same D1 requests as the device sees them, without the stack.
double direct(sim::Scope& scope) {
    const auto start = Clock::now();
    for (uint16_t address = 0; address < BYTES; ++address) {
        uint8_t byte = static_cast<uint8_t>(address);
        const windrvr::UsbSetup setup{0x40, 0xD1, static_cast<uint8_t>(address),
                                      static_cast<uint8_t>(address >> 8), 0, 0, 1, 0};
        size_t transferred = 0;
        if (scope.control(setup, std::span<uint8_t>(&byte, 1), 500, transferred) !=
            windrvr::UsbStatus::ok)
            return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void sideBySide(benchmark::State& state, std::chrono::microseconds latency) {
    Stack s;
    if (!s.opened) {
        state.SkipWithError("the simulated oscilloscope did not open");
        return;
    }
    sim::Faults faults;
    faults.latency = latency;
    s.scope->setFaults(faults);
    double stackTotal = 0;
    double floorTotal = 0;
    std::vector<double> stackTimes;
    for (auto _ : state) {
        const double floor = direct(*s.scope);
        s.scope->clearLog();
        const double stack = throughStack(s);
        s.scope->clearLog();
        if (floor < 0 || stack < 0) {
            state.SkipWithError("a write failed");
            return;
        }
        state.SetIterationTime(stack);
        stackTotal += stack;
        floorTotal += floor;
        stackTimes.push_back(stack);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["floor_ratio"] = stackTotal / floorTotal;
    state.counters["floor_ms"] = floorTotal / n * 1e3;
    state.counters["stack_ns_per_byte"] = (stackTotal - floorTotal) / n / BYTES * 1e9;
    if (latency.count() > 0) {
        const double ideal = BYTES * std::chrono::duration<double>(latency).count();
        state.counters["latency_ratio"] = stackTotal / n / ideal;
        // On a shared machine a preempted transfer overshoots by a time
        // slice, which the mean takes in; the median and the best do less.
        std::sort(stackTimes.begin(), stackTimes.end());
        state.counters["best_latency_ratio"] = stackTimes.front() / ideal;
        state.counters["median_latency_ratio"] = stackTimes[stackTimes.size() / 2] / ideal;
    } else {
        state.counters["direct_ns_per_byte"] = floorTotal / n / BYTES * 1e9;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BYTES);
}

void BM_UpdateWritesAtMicroframeLatency(benchmark::State& state) { sideBySide(state, MICROFRAME); }
BENCHMARK(BM_UpdateWritesAtMicroframeLatency)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

void BM_UpdateWritesAtZeroLatency(benchmark::State& state) {
    sideBySide(state, std::chrono::microseconds(0));
}
BENCHMARK(BM_UpdateWritesAtZeroLatency)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
