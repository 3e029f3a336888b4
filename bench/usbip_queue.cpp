// An update's traffic on the command line's queued path (the device
// class's queue of EEPROM requests) over the USB/IP bus, through a relay that holds each direction's bytes for half a round
// trip, to the virtual-scope server in this process, whose device answers
// each request 1 ms after it starts (virtual-scope --latency-us 1000):
// 7168 D1 writes (the vendor request layer's own packet, the address in
// wValue, one byte each), then the verify's 112 C7 reads of addresses 1 to
// 7167, compared with what was written. Round trips of 0, 5, 20 and 50 ms,
// with one request in flight at a time (the bus as it was), with the
// default depth of 32 and with 64. `ratio` is each run's time against the 0-ms run of the
// same depth (measured first, or in place when a filter left it out);
// `request_us` the time per request, `worst_ms` the longest one request
// took from its send to its answer. Target, for the whole update later:
// at 20 ms within 1.2 x of the 0-ms run.
//   /usr/bin/time -v build/bench/bench_usbip_queue
// Runs at one request at a time over long round trips take minutes: 7280
// round trips of 51 ms are 6 minutes. --benchmark_filter='in_flight:32/'
// runs only the default depth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay.h"
#include "platform/windrvr/bus_usbip.h"
#include "platform/windrvr/windrvr.h"
#include "simulator/scope.h"
#include "tools/romwrite/usb.h"
#include "tools/virtual-scope/server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t WRITTEN = 7168;
constexpr uint16_t EEPROM_BYTES = 8192;
constexpr int32_t TIMEOUT = 500;

// The oscilloscope behind the server, the relay in front of it, and the
// driver over the USB/IP bus to the relay, opened as the programs open it.
struct Rig {
    sim::Scope scope;
    std::unique_ptr<vscope::Server> server;
    std::unique_ptr<bench::DelayRelay> relay;
    std::shared_ptr<windrvr::Driver> driver;
    USB usb;
    bool opened = false;
    std::chrono::microseconds worst{0};  // the longest a request took, from its send to its answer

    Rig(std::chrono::milliseconds roundTrip, unsigned inFlight) {
        sim::Faults faults;
        faults.latency = std::chrono::microseconds(1000);
        scope.setFaults(faults);
        vscope::ServerOptions options;
        options.port = 0;
        server = std::make_unique<vscope::Server>(std::vector<sim::Scope*>{&scope}, options);
        std::string error;
        if (!server->start(error)) return;
        relay = std::make_unique<bench::DelayRelay>("127.0.0.1", server->port(),
                                                    std::chrono::microseconds(roundTrip) / 2);
        if (!relay->listening(error)) return;
        driver = std::make_shared<windrvr::Driver>(std::vector<std::shared_ptr<windrvr::Bus>>{
            std::make_shared<windrvr::UsbipBus>(
                std::vector<windrvr::UsbipServer>{{"127.0.0.1", relay->port()}}, windrvr::NoticeSink{},
                inFlight)});
        windrvr::installDriver(driver);
        // The relay pulses of the open pause 20 ms each; not what is measured.
        const win32::SleepHook previous = win32::setSleepHook([](DWORD) {});
        opened = usb.open(_HW2, 1);
        win32::setSleepHook(previous);
    }
    ~Rig() {
        usb.close();
        windrvr::removeDriver();
        relay.reset();
        if (server) server->stop();
    }

    // The writes, then the verify; seconds, or -1 with `why` when a request
    // failed or a byte read back differs.
    double update(std::vector<uint8_t>& image, std::string& why) {
        std::vector<EepromRequest> writes;
        writes.reserve(WRITTEN);
        for (uint16_t address = 0; address < WRITTEN; ++address)
            writes.push_back({EepromRequest::write, address, std::span<uint8_t>(&image[address], 1)});
        std::vector<uint8_t> read(EEPROM_BYTES);
        std::vector<EepromRequest> reads;
        for (int32_t at = 1; at < WRITTEN; at += EEPROM_READ_SIZE) {
            const int32_t start = at + EEPROM_READ_SIZE > EEPROM_BYTES ? EEPROM_BYTES - EEPROM_READ_SIZE : at;
            reads.push_back({EepromRequest::read, static_cast<uint16_t>(start),
                             std::span<uint8_t>(&read[size_t(start)], EEPROM_READ_SIZE)});
        }
        const auto failed = [&](const char* what, const windrvr::QueueOutcome& o) {
            why = std::string(what) + " " + std::to_string(o.done) + " failed: " +
                  usb::usbStatusName(o.failure->status) + (o.failure->late ? ", late" : "") +
                  ", fate " + std::to_string(o.failure->fate) + ", moved " + std::to_string(o.failure->moved);
            return -1.0;
        };
        const windrvr::QueueCallbacks callbacks{
            {}, [this](size_t, const windrvr::ControlResult& r) { worst = std::max(worst, r.took); }};
        const auto begin = Clock::now();
        if (const auto o = usb.queueEeprom(writes, callbacks, TIMEOUT); !o.complete(writes.size()))
            return failed("write", o);
        if (const auto o = usb.queueEeprom(reads, callbacks, TIMEOUT); !o.complete(reads.size()))
            return failed("read", o);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        for (uint16_t a = 1; a < WRITTEN; ++a)
            if (read[a] != image[a]) {
                why = "the byte at " + std::to_string(a) + " reads back otherwise";
                return -1;
            }
        return seconds;
    }
};

std::vector<uint8_t> image() {
    std::vector<uint8_t> bytes(EEPROM_BYTES, 0xFF);
    for (uint16_t a = 0; a < WRITTEN; ++a) bytes[a] = static_cast<uint8_t>(a * 7 + 1);
    bytes[0] = 0xB2;
    return bytes;
}

// Seconds of one update at this round trip and depth, or -1 with `why`;
// `worst` the longest a request took.
double timeUpdate(std::chrono::milliseconds roundTrip, unsigned inFlight, std::string& why,
                  std::chrono::microseconds& worst) {
    Rig rig(roundTrip, inFlight);
    if (!rig.opened) {
        why = "the oscilloscope did not open";
        return -1;
    }
    std::vector<uint8_t> bytes = image();
    const double seconds = rig.update(bytes, why);
    worst = rig.worst;
    return seconds;
}

std::map<unsigned, double>& localRuns() {
    static std::map<unsigned, double> runs;  // by depth: the 0-ms run
    return runs;
}

void BM_UpdateThroughRelay(benchmark::State& state) {
    const auto roundTrip = std::chrono::milliseconds(state.range(0));
    const unsigned inFlight = static_cast<unsigned>(state.range(1));
    double seconds = 0;
    std::string why;
    std::chrono::microseconds worst{0}, ignored{0};
    for (auto _ : state) {
        seconds = timeUpdate(roundTrip, inFlight, why, worst);
        if (seconds < 0) {
            why += ", the longest request " + std::to_string(worst.count() / 1000) + " ms";
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    if (roundTrip.count() == 0) localRuns()[inFlight] = seconds;
    if (localRuns().count(inFlight) == 0)
        localRuns()[inFlight] = timeUpdate(roundTrip.zero(), inFlight, why, ignored);
    state.counters["ratio"] = seconds / localRuns()[inFlight];
    state.counters["request_us"] = seconds / (WRITTEN + 112) * 1e6;
    state.counters["worst_ms"] = double(worst.count()) / 1000;
}
BENCHMARK(BM_UpdateThroughRelay)
    ->ArgNames({"rtt_ms", "in_flight"})
    ->ArgsProduct({{0, 5, 20, 50}, {1, windrvr::USBIP_DEFAULT_IN_FLIGHT, 64}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
