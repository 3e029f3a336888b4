/*
 * Builds the byte records written to gadgetfs files and reads the events that come from ep0.
 * deviceRecord and endpointRecord both go through tagged, which puts a 32-bit tag in host byte
 * order in front of its parts and joins them into one buffer. findEndpoint copies one endpoint
 * descriptor out of a configuration, ready for endpointRecord. decodeEvent reads the event type at
 * its offset, then only the union member that type uses. The static_asserts tie the local sizes
 * and enum values to the kernel header, so any mismatch stops the build.
 */
#include "tools/scope-gadget/gadgetfs.h"

#include <linux/usb/gadgetfs.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace gadget {
namespace {

// gadgetfs's records: a tag in the machine's own byte order, then the
// parts, sized once.
std::vector<uint8_t> tagged(uint32_t tag, std::initializer_list<std::span<const uint8_t>> parts) {
    // The total is counted first so the vector is allocated once; for example, a tag with parts of
    // 32, 32 and 18 bytes gives 4 + 82 = 86.
    size_t size = sizeof tag;
    for (const auto& part : parts) size += part.size();
    std::vector<uint8_t> out(size);
    // memcpy keeps the tag in the host's own byte order, which is how gadgetfs reads it.
    std::memcpy(out.data(), &tag, sizeof tag);
    auto at = out.begin() + sizeof tag;
    for (const auto& part : parts) at = std::copy(part.begin(), part.end(), at);
    return out;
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
    return tagged(DEVICE_TAG, {fullSpeedConfig, highSpeedConfig, device});
}

std::vector<uint8_t> endpointRecord(std::span<const uint8_t> fullSpeed,
                                    std::span<const uint8_t> highSpeed) {
    return tagged(ENDPOINT_TAG, {fullSpeed, highSpeed});
}

std::optional<std::vector<uint8_t>> findEndpoint(std::span<const uint8_t> config, uint8_t address) {
    std::optional<std::vector<uint8_t>> found;
    // Only the first matching endpoint is kept, and it must have at least the 7 bytes of an
    // endpoint descriptor; walkDescriptors reports whether the whole buffer could be walked.
    const bool whole = usb::walkDescriptors(config, [&](std::span<const uint8_t> d) {
        if (!found && d[1] == usb::DESC_ENDPOINT && d.size() >= 7 && d[2] == address)
            found.emplace(d.begin(), d.end());
    });
    // A match is dropped when the descriptors around it do not walk cleanly.
    return whole ? found : std::nullopt;
}

std::optional<Event> decodeEvent(std::span<const uint8_t, event::SIZE> bytes) {
    const uint32_t type = loadNative32(bytes, event::TYPE);
    // Type 0 (nop) passes through; any type above suspend gives nullopt.
    if (type > uint32_t(EventType::suspend)) return std::nullopt;
    // The setup packet and speed start zeroed, so whichever member the type does not use stays
    // zero.
    Event e{EventType(type), {}, 0};
    if (e.type == EventType::setup)
        std::copy_n(bytes.begin() + event::SETUP, e.setup.size(), e.setup.begin());
    if (e.type == EventType::connect) e.speed = loadNative32(bytes, event::SPEED);
    return e;
}

}  // namespace gadget
