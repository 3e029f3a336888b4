// Oscilloscopes of the device model behind emulated usbfs device nodes
// (umockdev), so that the real libusb bus reaches them as it reaches
// hardware. Each device's ioctl handler answers every URB from the model as
// it arrives; the process must run under umockdev-wrapper.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/windrvr/bus.h"
#include "simulator/scope.h"

namespace test {

struct EmulatedDeviceOptions {
    unsigned bus = 1;
    unsigned port = 0;         // 0: the next free one on the bus
    bool configured = true;    // false: no configuration chosen yet
    std::string kernelDriver = "";  // a driver holding interface 0, "" for none
    std::string deviceDriver = "usb";  // the driver bound to the device itself
    bool claimedElsewhere = false;  // another program has claimed interface 0
    // What asking for interface 0's kernel driver fails with when none holds
    // it: the kernel's ENODATA, or what a usbfs without the query answers.
    int noDriverError = ENODATA;
};

class EmulatedDevice;

class EmulatedUsb {
public:
    EmulatedUsb();
    ~EmulatedUsb();
    EmulatedUsb(const EmulatedUsb&) = delete;
    EmulatedUsb& operator=(const EmulatedUsb&) = delete;

    // Attaches the scope as a USB device; returns its index.
    size_t plug(std::shared_ptr<sim::Scope> scope, const EmulatedDeviceOptions& options = {});
    // The kernel's part of an unplug: the device leaves sysfs and /dev.
    void remove(size_t device);
    // Removes every device whose model has gone.
    void removeUnplugged();

    // The device node as it lies on disk, for changing its permissions.
    std::string nodeFile(size_t device) const;
    // The kernel driver holding interface 0 now.
    std::string kernelDriver(size_t device) const;
    // usbfs requests no handler knew (the request codes).
    std::vector<unsigned long> unknownRequests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The libusb bus over emulated devices, with the kernel noticing unplugs.
// Owns the emulation; the bus suite's factory.
std::shared_ptr<windrvr::Bus> makeEmulatedBus(std::vector<std::shared_ptr<sim::Scope>> scopes);

// Same, with the emulation shared for tests that change it.
struct EmulatedBus {
    std::shared_ptr<EmulatedUsb> usb;
    std::shared_ptr<windrvr::Bus> bus;
};
EmulatedBus makeEmulatedBus(std::vector<std::shared_ptr<sim::Scope>> scopes,
                            const std::vector<EmulatedDeviceOptions>& options,
                            windrvr::NoticeSink notices = {});

}  // namespace test
