// The records gadgetfs reads and writes: the descriptors that bind a device
// to a controller, an endpoint's configuration, and the events on ep0. Built
// and read as bytes with named offsets; the kernel's own layouts are native
// endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/usb/usb.h"

namespace gadget {

// Tags that start what is written to a file: ep0 takes the device, an
// endpoint file its descriptors.
constexpr uint32_t DEVICE_TAG = 0;
constexpr uint32_t ENDPOINT_TAG = 1;

// What the controller's ep0 file takes, in one write: the tag, the
// full-speed configuration, the high-speed configuration (each with its
// interfaces and endpoints), then the device descriptor.
std::vector<uint8_t> deviceRecord(std::span<const uint8_t> fullSpeedConfig,
                                  std::span<const uint8_t> highSpeedConfig,
                                  std::span<const uint8_t> device);

// What an endpoint file takes: the tag, then the endpoint's full-speed and
// high-speed descriptors.
std::vector<uint8_t> endpointRecord(std::span<const uint8_t> fullSpeed,
                                    std::span<const uint8_t> highSpeed);

// The endpoint descriptor with this address inside a configuration's
// descriptors; nullopt when there is none (or the descriptors are broken).
std::optional<std::vector<uint8_t>> findEndpoint(std::span<const uint8_t> config, uint8_t address);

// One event as read from ep0: the union (the setup packet, or the speed of a
// connection in its first 4 bytes), then the type.
namespace event {
constexpr size_t SETUP = 0;  // 8
constexpr size_t SPEED = 0;  // 4
constexpr size_t TYPE = 8;   // 4
constexpr size_t SIZE = 12;
}  // namespace event

enum class EventType : uint32_t { nop = 0, connect = 1, disconnect = 2, setup = 3, suspend = 4 };

struct Event {
    EventType type;
    usb::UsbSetup setup;  // for setup
    uint32_t speed;           // for connect
};

// nullopt for a type this program does not know.
std::optional<Event> decodeEvent(std::span<const uint8_t, event::SIZE> bytes);

}  // namespace gadget
