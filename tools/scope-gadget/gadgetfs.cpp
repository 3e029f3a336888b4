#include "tools/scope-gadget/gadgetfs.h"

#include <linux/usb/gadgetfs.h>

#include <algorithm>
#include <cstring>

namespace gadget {
namespace {

void putNative32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    std::memcpy(bytes, &v, sizeof bytes);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

uint32_t loadNative32(std::span<const uint8_t> in, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, in.data() + at, sizeof v);
    return v;
}

static_assert(sizeof(usb_gadgetfs_event) == event::SIZE);
static_assert(uint32_t(EventType::connect) == GADGETFS_CONNECT);
static_assert(uint32_t(EventType::disconnect) == GADGETFS_DISCONNECT);
static_assert(uint32_t(EventType::setup) == GADGETFS_SETUP);
static_assert(uint32_t(EventType::suspend) == GADGETFS_SUSPEND);

}  // namespace

std::vector<uint8_t> deviceRecord(std::span<const uint8_t> fullSpeedConfig,
                                  std::span<const uint8_t> highSpeedConfig,
                                  std::span<const uint8_t> device) {
    std::vector<uint8_t> out;
    putNative32(out, DEVICE_TAG);
    out.insert(out.end(), fullSpeedConfig.begin(), fullSpeedConfig.end());
    out.insert(out.end(), highSpeedConfig.begin(), highSpeedConfig.end());
    out.insert(out.end(), device.begin(), device.end());
    return out;
}

std::vector<uint8_t> endpointRecord(std::span<const uint8_t> fullSpeed,
                                    std::span<const uint8_t> highSpeed) {
    std::vector<uint8_t> out;
    putNative32(out, ENDPOINT_TAG);
    out.insert(out.end(), fullSpeed.begin(), fullSpeed.end());
    out.insert(out.end(), highSpeed.begin(), highSpeed.end());
    return out;
}

std::optional<std::vector<uint8_t>> findEndpoint(std::span<const uint8_t> config, uint8_t address) {
    std::optional<std::vector<uint8_t>> found;
    const bool whole = usb::walkDescriptors(config, [&](std::span<const uint8_t> d) {
        if (!found && d[1] == usb::DESC_ENDPOINT && d.size() >= 7 && d[2] == address)
            found.emplace(d.begin(), d.end());
    });
    return whole ? found : std::nullopt;
}

std::optional<Event> decodeEvent(std::span<const uint8_t, event::SIZE> bytes) {
    const uint32_t type = loadNative32(bytes, event::TYPE);
    if (type > uint32_t(EventType::suspend)) return std::nullopt;
    Event e{EventType(type), {}, 0};
    if (e.type == EventType::setup)
        std::copy_n(bytes.begin() + event::SETUP, e.setup.size(), e.setup.begin());
    if (e.type == EventType::connect) e.speed = loadNative32(bytes, event::SPEED);
    return e;
}

}  // namespace gadget
