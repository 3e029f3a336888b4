// The USB bus behind the driver stand-in. One implementation per bus: the
// simulated oscilloscope (bus_sim.cpp), real devices through libusb
// (bus_libusb.cpp), virtual devices over USB/IP (bus_usbip.cpp). The
// stand-in maps each bus's results to driver status once (windrvr.cpp);
// a bus never sees a driver record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/usb.h"
#include "platform/windrvr/abi.h"
#include "platform/windrvr/queue_tally.h"

namespace windrvr {

using usb::UsbSetup;
using usb::UsbStatus;

// Room the driver's registration answer has for a device's descriptors.
constexpr size_t DEVICE_INFO_SIZE = wd_register::DEVICE_INFO_SIZE;

struct UsbDeviceEntry {
    uint32_t id;           // the bus's own identifier, stable while attached
    uint16_t vendorId;
    uint16_t productId;
    // Where the device is, in one word a user can type back to choose it
    // ("usb:1-4.2", "usbip:127.0.0.1:3240/1-1", "sim:1"): the same for as
    // long as the device stays where it is, also across a replug into the
    // same port.
    std::string location;
    // The same for people: "bus 1 port 4.2 address 7", "127.0.0.1:3240 busid 1-1".
    std::string description;
};

// Which devices a scan reports: those with the vendor and one of the
// products, or with any identifiers; and, with a location, only the one
// there.
struct DeviceFilter {
    struct Identifiers {
        uint16_t vendorId;
        std::vector<uint16_t> productIds;
    };
    std::optional<Identifiers> identifiers;  // unset: whatever they are
    std::string location;                    // empty: wherever it is

    static DeviceFilter of(uint16_t vendorId, std::span<const uint16_t> productIds) {
        return {Identifiers{vendorId, {productIds.begin(), productIds.end()}}, {}};
    }
    static DeviceFilter of(uint16_t vendorId, uint16_t productId) {
        return of(vendorId, std::span<const uint16_t>(&productId, 1));
    }
    static DeviceFilter at(std::string location) { return {std::nullopt, std::move(location)}; }
    static DeviceFilter any() { return {}; }

    bool matches(uint16_t vendorId, uint16_t productId, const std::string& where) const {
        if (!location.empty() && where != location) return false;
        if (!identifiers) return true;
        if (vendorId != identifiers->vendorId) return false;
        for (const uint16_t p : identifiers->productIds)
            if (p == productId) return true;
        return false;
    }
};

// What a bus could not do that the user should hear of. A bus only reports;
// the programs word the advice.
struct BusNotice {
    enum Kind {
        unreachable,      // a server named in the settings did not answer (`reason`)
        cannotOpen,       // a device was found but could not be taken (`status`)
        badSetting,       // a setting (`where`) cannot be used (`reason`)
        duplicateServer,  // a server named again (`where` as named again, `reason` the
                          // entry it repeats): it is asked once
        recordingStopped,  // the recording (`where`, the file) could not be written
                           // (`reason`): it ends there, the transfers go on
    };
    Kind kind;
    std::string where;  // the server ("127.0.0.1:3240"), the device's description, the setting
    uint16_t vendorId = 0, productId = 0;  // cannotOpen: the device
    UsbStatus status = UsbStatus::io;      // cannotOpen: why
    std::string reason;                    // the system's words: "connection refused"
    bool operator==(const BusNotice&) const = default;
};
using NoticeSink = std::function<void(const BusNotice&)>;

// Contract for every bus:
// - Calls come from one thread at a time (the stand-in serialises them).
// - `scan` lists the attached devices that `filter` matches, each once, in
//   a stable order that does not depend on the filter, and asks each of its
//   peers (a USB/IP server) at most once.
// - An id stays the same for as long as its device stays attached (plugged
//   in, listed by its server), whatever the filters of the scans in
//   between, and is not given to another device meanwhile. A device that
//   leaves and comes back may get a new id; one that comes back with other
//   identifiers always does.
// - A bus remembers only the devices that a scan has matched, and forgets
//   one only when it has gone and this process does not hold it.
// - `attach` takes a scanned device for this process (open, configure,
//   claim) and writes its device descriptor followed by its configuration
//   descriptor into `info`, zero-filled after them and cut at its size.
//   A device is attached once: attaching it again before `detach` gives
//   UsbStatus::busy and leaves the first attachment working.
//   `detach` gives it back; detaching a device that is not attached, or has
//   gone, does nothing.
// - `control` sends one control transfer: `setup` as given, whose wLength
//   equals data.size(); the direction is bmRequestType bit 7. An IN
//   transfer writes at most data.size() bytes into `data`. `transferred`
//   gets the bytes moved (0 on failure).
// - `controlQueue` sends a sequence of control transfers as
//   control_queue.h says. The one given here sends each after the last
//   one's answer; a bus that can keep several in flight overrides it.
// - `bulkRead` reads at most data.size() bytes from an IN endpoint.
// - `timeoutMs` 0 means no limit; otherwise the call returns within about
//   that time, with UsbStatus::timeout when the device did not answer.
// - `clearHalt` clears a halt on an endpoint (the pipe reset); `abort`
//   cancels what is pending on it (the halt request); `reset` resets the
//   device without losing it.
// - Once a device has gone, every call on it fails with UsbStatus::gone
//   at once.
// - What the user should hear of (a server that does not answer, a device
//   that cannot be opened) goes to the bus's NoticeSink, if it has one;
//   a bus prints nothing itself.
class Bus {
public:
    virtual ~Bus() = default;

    std::vector<UsbDeviceEntry> scan(const DeviceFilter& filter) { return list(filter); }
    std::vector<UsbDeviceEntry> scan(uint16_t vendorId, uint16_t productId) {
        return list(DeviceFilter::of(vendorId, productId));
    }
    virtual UsbStatus attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) = 0;
    virtual void detach(uint32_t id) = 0;
    virtual UsbStatus reset(uint32_t id) = 0;
    virtual UsbStatus control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                              uint32_t timeoutMs, size_t& transferred) = 0;
    virtual QueueOutcome controlQueue(uint32_t id, std::span<const ControlRequest> requests,
                                      const QueueCallbacks& callbacks);
    virtual UsbStatus bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                               uint32_t timeoutMs, size_t& transferred) = 0;
    virtual UsbStatus clearHalt(uint32_t id, uint8_t endpoint) = 0;
    virtual UsbStatus abort(uint32_t id, uint8_t endpoint) = 0;

protected:
    // `scan`, as each bus does it.
    virtual std::vector<UsbDeviceEntry> list(const DeviceFilter& filter) = 0;
};

}  // namespace windrvr
