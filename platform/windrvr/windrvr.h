// The driver reached at "\\.\WINDRVR": answers the program's records over
// one or more USB buses (platform/windrvr/bus.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win32/device.h"
#include "platform/windrvr/bus.h"

namespace windrvr {

constexpr uint32_t DRIVER_VERSION = 1100;

struct ScannedDevice {
    size_t bus;
    uint32_t busId;
    uint16_t vendorId;
    uint16_t productId;
    std::string location;
    std::string description;
};

// One transfer request as the driver served it, for programs that log what
// crosses or check what a read brought.
struct TransferEvent {
    uint32_t pipe;       // 0: control
    bool in;             // device to host
    UsbSetup setup;      // control: as sent (wLength the count)
    uint32_t count;      // bytes asked for
    uint32_t moved;      // bytes transferred
    UsbStatus status;
    std::chrono::microseconds took;
};
using TransferObserver = std::function<void(const TransferEvent&)>;

class Driver : public win32::DeviceDriver {
public:
    // The buses are scanned in this order; their devices join one answer.
    explicit Driver(std::vector<std::shared_ptr<Bus>> buses);

    DWORD ioControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* bytesReturned) override;

    // The devices of this vendor with any of these products, every bus
    // scanned once (each USB/IP server asked once), in scan order.
    std::vector<ScannedDevice> listDevices(uint16_t vendorId, std::span<const uint16_t> productIds);
    std::vector<ScannedDevice> listDevices(uint16_t vendorId, uint16_t productId);

    // The device at this location (UsbDeviceEntry::location) whatever its
    // identifiers, as one that came back under others is found; nullopt
    // when none is there.
    std::optional<ScannedDevice> deviceAt(const std::string& location);

    // From now on the driver shows only the device at this location: scans
    // and listings find it alone, or nothing.
    void selectDevice(std::string location);

    // Control transfers on the device registered under `deviceHandle` (as
    // a registration record gave it), handed over in one call so that its
    // bus may keep several in flight (control_queue.h holds the contract):
    // what the queue request (IOCTL_WD_USB_QUEUE) does, for the tests and
    // benchmarks of the buses. Each request is also handed to the transfer
    // observer, in order. An unknown handle sends nothing: the first
    // request fails, unsent, with UsbStatus::invalid. The driver is held
    // for the whole call.
    QueueOutcome queueControl(uint32_t deviceHandle, std::span<const ControlRequest> requests,
                              const QueueCallbacks& callbacks = {});

    // Called after every transfer request, from the caller's thread.
    void observeTransfers(TransferObserver observer);

private:
    struct Address {
        size_t bus;
        uint32_t busId;
        auto operator<=>(const Address&) const = default;
    };

    DWORD version(uint8_t* record);
    DWORD scan(uint8_t* record);
    DWORD registerDevice(uint8_t* record);
    DWORD unregisterDevice(uint8_t* record);
    DWORD reset(uint8_t* record);
    DWORD transfer(uint8_t* record);
    DWORD queue(uint8_t* record);
    QueueOutcome serveQueue(uint32_t deviceHandle, std::span<const ControlRequest> requests,
                            const QueueCallbacks& callbacks);
    DWORD serveTransfer(uint8_t* record, size_t& moved, UsbStatus& status);
    // Every bus once, for what the filter and the selection match.
    std::vector<ScannedDevice> scanBuses(DeviceFilter filter);
    uint32_t scanIdOf(const Address& address);

    std::mutex d_mutex;
    std::vector<std::shared_ptr<Bus>> d_buses;
    std::map<Address, uint32_t> d_scanIds;
    std::map<uint32_t, Address> d_byScanId;
    std::map<uint32_t, Address> d_registered;  // device handle -> device
    std::string d_selected;  // empty: every device
    TransferObserver d_observer;
    uint32_t d_nextScanId = 1;
    uint32_t d_nextHandle = 1;
};

// The Win32 error a bus's result becomes.
DWORD win32Error(UsbStatus status);

// Makes the driver answer at "\\.\WINDRVR".
void installDriver(std::shared_ptr<Driver> driver);
void removeDriver();

}  // namespace windrvr
