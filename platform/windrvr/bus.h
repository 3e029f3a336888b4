// The USB bus behind the driver stand-in. One implementation per road: the
// simulated oscilloscope (bus_sim.cpp), real devices through libusb
// (bus_libusb.cpp), virtual devices over USB/IP (bus_usbip.cpp). The
// stand-in maps each road's results to driver status once (windrvr.cpp);
// a road never sees a driver record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace windrvr {

enum class UsbStatus {
    ok,
    stall,    // the device refused the request (STALL handshake)
    timeout,  // no answer within the transfer's time limit
    gone,     // the device is no longer attached; every later call fails too
    access,   // the device exists but may not be opened (permissions)
    busy,     // another program or driver holds the device
    invalid,  // the request cannot be sent as asked (bad id, length, endpoint)
    io,       // any other failure on the way
};

const char* usbStatusText(UsbStatus status);

constexpr size_t SETUP_PACKET_SIZE = 8;
using UsbSetup = std::array<uint8_t, SETUP_PACKET_SIZE>;

// The setup packet's fields: bmRequestType, bRequest, then wValue, wIndex
// and wLength, each low byte first.
inline bool setupIn(const UsbSetup& s) { return (s[0] & 0x80) != 0; }
inline uint16_t setupValue(const UsbSetup& s) { return static_cast<uint16_t>(s[2] | s[3] << 8); }
inline uint16_t setupIndex(const UsbSetup& s) { return static_cast<uint16_t>(s[4] | s[5] << 8); }
inline uint16_t setupLength(const UsbSetup& s) { return static_cast<uint16_t>(s[6] | s[7] << 8); }
inline void setSetupLength(UsbSetup& s, uint16_t length) {
    s[6] = static_cast<uint8_t>(length);
    s[7] = static_cast<uint8_t>(length >> 8);
}

// Room the driver's registration answer has for a device's descriptors.
constexpr size_t DEVICE_INFO_SIZE = 644;

struct UsbDeviceEntry {
    uint32_t id;           // the road's own identifier, stable while attached
    uint16_t vendorId;
    uint16_t productId;
    std::string location;  // for people: "bus 1 port 4", "127.0.0.1:3240 busid 1-1"
};

// Contract for every road:
// - Calls come from one thread at a time (the stand-in serialises them).
// - `scan` lists the attached devices with both identifiers, in a stable
//   order; an id stays the same for as long as its device stays attached
//   and is not given to another device meanwhile.
// - `attach` takes a scanned device for this process (open, configure,
//   claim) and writes its device descriptor followed by its configuration
//   descriptor into `info`, zero-filled after them and cut at its size.
//   `detach` gives it back; detaching a device that is not attached, or has
//   gone, does nothing.
// - `control` sends one control transfer: `setup` as given, whose wLength
//   equals data.size(); the direction is bmRequestType bit 7. An IN
//   transfer writes at most data.size() bytes into `data`. `transferred`
//   gets the bytes moved (0 on failure).
// - `bulkRead` reads at most data.size() bytes from an IN endpoint.
// - `timeoutMs` 0 means no limit; otherwise the call returns within about
//   that time, with UsbStatus::timeout when the device did not answer.
// - `clearHalt` clears a halt on an endpoint (the pipe reset); `abort`
//   cancels what is pending on it (the halt request); `reset` resets the
//   device without losing it.
// - Once a device has gone, every call on it fails with UsbStatus::gone
//   at once.
class Bus {
public:
    virtual ~Bus() = default;

    virtual std::vector<UsbDeviceEntry> scan(uint16_t vendorId, uint16_t productId) = 0;
    virtual UsbStatus attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) = 0;
    virtual void detach(uint32_t id) = 0;
    virtual UsbStatus reset(uint32_t id) = 0;
    virtual UsbStatus control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                              uint32_t timeoutMs, size_t& transferred) = 0;
    virtual UsbStatus bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                               uint32_t timeoutMs, size_t& transferred) = 0;
    virtual UsbStatus clearHalt(uint32_t id, uint8_t endpoint) = 0;
    virtual UsbStatus abort(uint32_t id, uint8_t endpoint) = 0;
};

}  // namespace windrvr
