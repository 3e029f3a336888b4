// The header of a boot image, as the oscilloscope reads it from the start of
// its EEPROM when it powers up: the format byte, then the USB vendor,
// product and device identifiers it answers with after that start (16 bits
// each, low byte first). Only format 0xB2 starts; load records follow the
// header. The one decoder of these bytes: the device model boots from it,
// the sample image maker writes it, and a tool that describes an image can
// read it here too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sim {

namespace boot {
constexpr size_t FORMAT = 0;      // 1
constexpr size_t VENDOR_ID = 1;   // 2
constexpr size_t PRODUCT_ID = 3;  // 2
constexpr size_t DEVICE_ID = 5;   // 2
constexpr size_t HEADER_SIZE = 7; // load records start here
constexpr uint8_t FORMAT_LOAD = 0xB2;  // the format the device starts from
}  // namespace boot

struct BootHeader {
    uint8_t format = 0;
    uint16_t vendorId = 0, productId = 0, deviceId = 0;
};

// The header at the start of `bytes`; nullopt when they are shorter than it.
std::optional<BootHeader> readBootHeader(std::span<const uint8_t> bytes);
std::array<uint8_t, boot::HEADER_SIZE> encodeBootHeader(const BootHeader& header);

}  // namespace sim
