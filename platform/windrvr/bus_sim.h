// The simulated bus: oscilloscopes of the device model, in process.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "platform/windrvr/bus.h"
#include "simulator/scope.h"

namespace windrvr {

class SimBus : public Bus {
public:
    explicit SimBus(std::vector<std::shared_ptr<sim::Scope>> scopes);

    // Registration of this device (0-based) is refused, as by a driver that
    // cannot take it.
    void refuseAttach(size_t device, bool refuse = true);
    bool attached(size_t device) const;

    UsbStatus attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) override;
    void detach(uint32_t id) override;
    UsbStatus reset(uint32_t id) override;
    UsbStatus control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                      uint32_t timeoutMs, size_t& transferred) override;
    UsbStatus bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                       uint32_t timeoutMs, size_t& transferred) override;
    UsbStatus clearHalt(uint32_t id, uint8_t endpoint) override;
    UsbStatus abort(uint32_t id, uint8_t endpoint) override;

protected:
    std::vector<UsbDeviceEntry> list(const DeviceFilter& filter) override;

private:
    // The scope behind an attached id; null with `status` set otherwise.
    sim::Scope* attachedScope(uint32_t id, UsbStatus& status);

    std::vector<std::shared_ptr<sim::Scope>> d_scopes;
    std::set<uint32_t> d_refused;
    std::set<uint32_t> d_attached;
};

}  // namespace windrvr
