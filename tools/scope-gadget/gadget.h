// The device model on a USB device controller through gadgetfs: binds the
// model's descriptors to the controller, answers ep0 from the model, serves
// the bulk IN endpoint while configured, and power-cycles the device: it
// leaves the bus (the host sees a disconnect) and, after its off time, is
// bound again with the identifiers its EEPROM's header names, or stays away
// when the EEPROM would not start it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/fd.h"
#include "simulator/scope.h"
#include "simulator/trace.h"

namespace gadget {

using posix::Fd;

// Opens a file of the gadgetfs folder by its name, read-write; an invalid
// Fd with `error` (errno) when it cannot.
using FileOpenFunction = std::function<Fd(const std::string& name, int& error)>;

struct Options {
    std::string gadgetfsDir = "/dev/gadget";
    std::string udcClassDir = "/sys/class/udc";
    std::string udc;        // empty: the only one there is
    long unplugAfter = -1;  // disconnect once the model has seen this many transfers
    // Power-cycle after this many transfers since the device last started
    // (-1: only when asked), and stay off this long.
    long powerCycleAfter = -1;
    std::chrono::milliseconds powerOffTime{1000};
    // Answers that wait for this program (IN, and OUT without data) are
    // given this long after the request arrived.
    std::chrono::microseconds latency{0};
    std::string traceFile;  // one line per transfer when set
};

class Gadget {
public:
    Gadget(sim::Scope& scope, Options options);
    ~Gadget();
    Gadget(const Gadget&) = delete;
    Gadget& operator=(const Gadget&) = delete;

    // Finds the controller and the gadgetfs file that serves it, opening
    // nothing; false with a one-line reason and what to do.
    bool find(std::string& error);
    // From then on the gadgetfs files are opened through `open` (by default
    // directly).
    void openFilesWith(FileOpenFunction open) { d_open = std::move(open); }
    // Binds the device to the controller found (the host sees it attached);
    // false with a one-line reason.
    bool bind(std::string& error);
    // find, then bind.
    bool start(std::string& error);
    const std::string& udc() const { return d_udc; }

    // Answers the host until a stop signal (SIGINT, SIGTERM) comes on
    // `signalFd`, a signalfd, or the asked-for unplug; then the device is
    // disconnected. SIGUSR1 on it power-cycles the device. False when the
    // controller failed under it (`error` says how).
    bool run(int signalFd, std::string& error);
    bool unpluggedAsAsked() const { return d_unplugged; }

private:
    void onSetup(const usb::UsbSetup& setup);
    void enableBulk();
    void bulkLoop();
    void disconnect();
    // Off, the off time (a stop signal on `signalFd` cuts it short and sets
    // `stop`), then bound again if the EEPROM starts the device.
    bool powerCycle(int signalFd, bool& stop, std::string& error);
    Fd openFile(const std::string& name, int& error) const;

    sim::Scope& d_scope;
    Options d_options;
    FileOpenFunction d_open;
    std::string d_udc;
    std::string d_ep0Name;  // the controller's file in the gadgetfs folder
    Fd d_ep0;
    Fd d_bulk;
    std::thread d_bulkThread;
    std::atomic<bool> d_stopping{false};
    std::atomic<bool> d_bulkDone{true};
    std::chrono::steady_clock::time_point d_lastAnswer{};  // on ep0
    bool d_unplugged = false;
    bool d_cycleDue = false;     // --power-cycle-after reached
    bool d_wouldNotStart = false;  // off for good after a power cycle
    sim::TraceFile d_trace;
};

}  // namespace gadget
