// The bus to real oscilloscopes: USB devices of this machine through
// libusb (usbfs on Linux). The only place that knows libusb.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/windrvr/bus.h"

struct libusb_context;

namespace windrvr {

class LibusbBus : public Bus {
public:
    // Null when this machine offers no USB device access at all (no usbfs,
    // as in most containers): the bus then has nothing to find. A device
    // that is found but cannot be opened is reported to `notices`.
    static std::shared_ptr<LibusbBus> create(NoticeSink notices = {});

    ~LibusbBus() override;
    LibusbBus(const LibusbBus&) = delete;
    LibusbBus& operator=(const LibusbBus&) = delete;

    UsbStatus attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) override;
    void detach(uint32_t id) override;
    UsbStatus reset(uint32_t id) override;
    UsbStatus control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                      uint32_t timeoutMs, size_t& transferred) override;
    UsbStatus bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                       uint32_t timeoutMs, size_t& transferred) override;
    UsbStatus clearHalt(uint32_t id, uint8_t endpoint) override;
    UsbStatus abort(uint32_t id, uint8_t endpoint) override;

    class Device;

protected:
    std::vector<UsbDeviceEntry> list(const DeviceFilter& filter) override;

private:
    LibusbBus(libusb_context* context, NoticeSink notices);

    // The attached device behind `id`; null with `status` set otherwise.
    Device* attachedDevice(uint32_t id, UsbStatus& status);
    // Remembers that a call found the device gone.
    UsbStatus result(Device& device, int libusbError);

    libusb_context* d_context;
    NoticeSink d_notices;
    std::map<uint32_t, std::unique_ptr<Device>> d_devices;
    // The id of every device remembered that is still attached, by its port
    // and address: kept when the context is made afresh.
    std::map<std::pair<std::string, uint8_t>, uint32_t> d_known;
    uint32_t d_nextId = 1;
};

}  // namespace windrvr
