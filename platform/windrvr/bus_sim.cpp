/*
 * Serves in-process simulated oscilloscopes as a bus, each scope becoming the device whose id is
 * its position plus one. list offers the scopes that are plugged in and match the filter. attach
 * copies a scope's device and configuration descriptors into the caller's buffer and marks the id
 * attached. Every later call goes through attachedScope, which turns an unattached id into invalid
 * and an unplugged scope into gone before handing the call on to the scope.
 */
#include "platform/windrvr/bus_sim.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace windrvr {

// Ids are the scope's position plus one: stable, and never reused.
SimBus::SimBus(std::vector<std::shared_ptr<sim::Scope>> scopes) : d_scopes(std::move(scopes)) {}

// Refusal is kept by id, so it can be set before the scope is ever listed; attach then answers
// busy, the same as for an id already attached.
void SimBus::refuseAttach(size_t device, bool refuse) {
    if (refuse)
        d_refused.insert(static_cast<uint32_t>(device + 1));
    else
        d_refused.erase(static_cast<uint32_t>(device + 1));
}

bool SimBus::attached(size_t device) const {
    return d_attached.count(static_cast<uint32_t>(device + 1)) != 0;
}

std::vector<UsbDeviceEntry> SimBus::list(const DeviceFilter& filter) {
    std::vector<UsbDeviceEntry> out;
    for (size_t i = 0; i < d_scopes.size(); ++i) {
        const sim::Scope& s = *d_scopes[i];
        const std::string location = "sim:" + std::to_string(i + 1);
        // An unplugged scope is left out of the list but keeps its id, since ids come from
        // positions.
        if (s.unplugged() || !filter.matches(sim::SCOPE_VENDOR_ID, s.productId(), location))
            continue;
        out.push_back({static_cast<uint32_t>(i + 1), sim::SCOPE_VENDOR_ID, s.productId(), location,
                       "simulated oscilloscope " + std::to_string(i + 1)});
    }
    return out;
}

UsbStatus SimBus::attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) {
    // Id 0 and any id past the last scope are refused here, so id - 1 indexes a scope from this
    // point on.
    if (id == 0 || id > d_scopes.size()) return UsbStatus::invalid;
    sim::Scope& s = *d_scopes[id - 1];
    if (s.unplugged()) return UsbStatus::gone;
    if (d_refused.count(id) != 0 || d_attached.count(id) != 0) return UsbStatus::busy;
    std::vector<uint8_t> descriptors = s.deviceDescriptor();
    const std::vector<uint8_t> config = s.configurationDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    // The buffer is zeroed, then filled only up to its size; descriptor bytes beyond
    // DEVICE_INFO_SIZE are dropped.
    std::fill(info.begin(), info.end(), 0);
    std::copy_n(descriptors.begin(), std::min(descriptors.size(), info.size()), info.begin());
    d_attached.insert(id);
    return UsbStatus::ok;
}

void SimBus::detach(uint32_t id) { d_attached.erase(id); }

sim::Scope* SimBus::attachedScope(uint32_t id, UsbStatus& status) {
    if (d_attached.count(id) == 0) {
        status = UsbStatus::invalid;
        return nullptr;
    }
    // Only ids that attach accepted are in d_attached, and attach checked their range, so this
    // index is valid.
    sim::Scope* s = d_scopes[id - 1].get();
    if (s->unplugged()) {
        status = UsbStatus::gone;
        return nullptr;
    }
    return s;
}

UsbStatus SimBus::reset(uint32_t id) {
    UsbStatus status = UsbStatus::ok;
    return attachedScope(id, status) != nullptr ? UsbStatus::ok : status;
}

UsbStatus SimBus::control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                          uint32_t timeoutMs, size_t& transferred) {
    transferred = 0;
    UsbStatus status = UsbStatus::ok;
    sim::Scope* s = attachedScope(id, status);
    return s != nullptr ? s->control(setup, data, timeoutMs, transferred) : status;
}

UsbStatus SimBus::bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                           uint32_t timeoutMs, size_t& transferred) {
    transferred = 0;
    UsbStatus status = UsbStatus::ok;
    sim::Scope* s = attachedScope(id, status);
    return s != nullptr ? s->bulkIn(endpoint, data, timeoutMs, transferred) : status;
}

UsbStatus SimBus::clearHalt(uint32_t id, uint8_t endpoint) {
    UsbStatus status = UsbStatus::ok;
    sim::Scope* s = attachedScope(id, status);
    return s != nullptr ? s->clearHalt(endpoint) : status;
}

// Transfers here are synchronous: by the time an abort arrives nothing is
// pending, so only the endpoint is checked.
UsbStatus SimBus::abort(uint32_t id, uint8_t endpoint) {
    UsbStatus status = UsbStatus::ok;
    if (attachedScope(id, status) == nullptr) return status;
    return endpoint == sim::BULK_IN_ENDPOINT ? UsbStatus::ok : UsbStatus::invalid;
}

}  // namespace windrvr
