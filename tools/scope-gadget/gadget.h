// The device model on a USB device controller through gadgetfs: binds the
// model's descriptors to the controller, answers ep0 from the model, and
// serves the bulk IN endpoint while configured.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/fd.h"
#include "simulator/scope.h"
#include "simulator/trace.h"

namespace gadget {

using posix::Fd;

struct Options {
    std::string gadgetfsDir = "/dev/gadget";
    std::string udcClassDir = "/sys/class/udc";
    std::string udc;        // empty: the only one there is
    long unplugAfter = -1;  // disconnect once the model has seen this many transfers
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

    // Finds the controller, binds the device to it (the host sees it
    // attached); false with a one-line reason and what to do.
    bool start(std::string& error);
    const std::string& udc() const { return d_udc; }

    // Answers the host until `stopFd` becomes readable or the asked-for
    // unplug; then the device is disconnected. False when the controller
    // failed under it (`error` says how).
    bool run(int stopFd, std::string& error);
    bool unpluggedAsAsked() const { return d_unplugged; }

private:
    void onSetup(const usb::UsbSetup& setup);
    void enableBulk();
    void bulkLoop();
    void disconnect();

    sim::Scope& d_scope;
    Options d_options;
    std::string d_udc;
    std::string d_ep0Path;
    Fd d_ep0;
    Fd d_bulk;
    std::thread d_bulkThread;
    std::atomic<bool> d_stopping{false};
    std::atomic<bool> d_bulkDone{true};
    bool d_unplugged = false;
    sim::TraceFile d_trace;
};

}  // namespace gadget
