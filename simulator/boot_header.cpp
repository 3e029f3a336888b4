/*
 * Reads and writes the seven-byte boot header field by field at the offsets in boot::, with each
 * identifier stored low byte first.
 */
#include "simulator/boot_header.h"

#include "platform/usb/usb.h"

namespace sim {

std::optional<BootHeader> readBootHeader(std::span<const uint8_t> bytes) {
    // Only the length is checked: a header of another format is returned as read, for the caller
    // to judge.
    if (bytes.size() < boot::HEADER_SIZE) return std::nullopt;
    return BootHeader{bytes[boot::FORMAT], usb::le16(bytes, boot::VENDOR_ID),
                      usb::le16(bytes, boot::PRODUCT_ID), usb::le16(bytes, boot::DEVICE_ID)};
}

// A vendorId of 0x1234 goes into bytes 1 and 2 as 0x34, then 0x12.
std::array<uint8_t, boot::HEADER_SIZE> encodeBootHeader(const BootHeader& header) {
    std::array<uint8_t, boot::HEADER_SIZE> out{};
    auto store = [&out](size_t at, uint16_t value) {
        out[at] = static_cast<uint8_t>(value);
        out[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    out[boot::FORMAT] = header.format;
    store(boot::VENDOR_ID, header.vendorId);
    store(boot::PRODUCT_ID, header.productId);
    store(boot::DEVICE_ID, header.deviceId);
    return out;
}

}  // namespace sim
