// USB as both sides of a transfer see it: the setup packet with its fields,
// the standard requests, and what became of a transfer. Shared by the device
// model (simulator/), the driver stand-in's buses (platform/windrvr/) and the
// USB/IP server; it knows none of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace usb {

enum class UsbStatus {
    ok,
    stall,    // the device refused the request (STALL handshake)
    timeout,  // no answer within the transfer's time limit
    gone,     // the device is no longer attached; every later call fails too
    access,   // the device exists but may not be opened (permissions)
    busy,     // another program, client or driver holds the device
    invalid,  // the request cannot be sent as asked (bad id, length, endpoint)
    io,       // any other failure on the way
};

// Linux errno values, negated in a URB's status: USB/IP carries them on the
// wire and usbmon captures hold them, whatever the host they are read on.
constexpr int32_t ERR_EPIPE = 32;       // stall
constexpr int32_t ERR_EINVAL = 22;
constexpr int32_t ERR_ENODEV = 19;
constexpr int32_t ERR_EPROTO = 71;
constexpr int32_t ERR_ESHUTDOWN = 108;
constexpr int32_t ERR_ETIMEDOUT = 110;
constexpr int32_t ERR_ECONNRESET = 104;  // an unlinked URB
constexpr int32_t ERR_ENOENT = 2;        // a killed URB
constexpr int32_t ERR_EINPROGRESS = 115; // submitted, not yet completed

// A URB's status, 0 or a negated errno, both ways: what a transfer's
// result is reported as, and what a status read from a peer or a capture
// (any value, also one no device gives) stands for.
int32_t urbStatusOf(UsbStatus status);
UsbStatus usbStatusOf(int32_t urbStatus);

// For people: "refused by the device", "access denied", ...
const char* usbStatusText(UsbStatus status);
// For traces and logs: "stall", "access", ...
const char* usbStatusName(UsbStatus status);

constexpr size_t SETUP_PACKET_SIZE = 8;
using UsbSetup = std::array<uint8_t, SETUP_PACKET_SIZE>;

// bmRequestType: direction (bit 7), type (bits 5-6), recipient (bits 0-4).
constexpr uint8_t DIR_IN = 0x80;
constexpr uint8_t TYPE_MASK = 0x60;
constexpr uint8_t TYPE_STANDARD = 0x00;
constexpr uint8_t TYPE_VENDOR = 0x40;
constexpr uint8_t RECIPIENT_DEVICE = 0;
constexpr uint8_t RECIPIENT_ENDPOINT = 2;

// Standard requests (bRequest).
constexpr uint8_t GET_STATUS = 0x00;
constexpr uint8_t CLEAR_FEATURE = 0x01;
constexpr uint8_t SET_ADDRESS = 0x05;
constexpr uint8_t GET_DESCRIPTOR = 0x06;
constexpr uint8_t GET_CONFIGURATION = 0x08;
constexpr uint8_t SET_CONFIGURATION = 0x09;
constexpr uint8_t GET_INTERFACE = 0x0A;
constexpr uint8_t SET_INTERFACE = 0x0B;
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;

// Descriptor types (high byte of GET_DESCRIPTOR's wValue).
constexpr uint8_t DESC_DEVICE = 1;
constexpr uint8_t DESC_CONFIGURATION = 2;
constexpr uint8_t DESC_STRING = 3;
constexpr uint8_t DESC_INTERFACE = 4;
constexpr uint8_t DESC_ENDPOINT = 5;

constexpr size_t DEVICE_DESCRIPTOR_SIZE = 18;
constexpr size_t CONFIGURATION_DESCRIPTOR_SIZE = 9;

constexpr uint8_t ENDPOINT_DIR_IN = 0x80;
constexpr uint8_t ENDPOINT_NUMBER_MASK = 0x0F;

// The setup packet's fields: bmRequestType, bRequest, then wValue, wIndex
// and wLength, each low byte first.
inline bool setupIn(const UsbSetup& s) { return (s[0] & DIR_IN) != 0; }
inline uint8_t setupRequest(const UsbSetup& s) { return s[1]; }
inline uint16_t setupValue(const UsbSetup& s) { return static_cast<uint16_t>(s[2] | s[3] << 8); }
inline uint16_t setupIndex(const UsbSetup& s) { return static_cast<uint16_t>(s[4] | s[5] << 8); }
inline uint16_t setupLength(const UsbSetup& s) { return static_cast<uint16_t>(s[6] | s[7] << 8); }
inline void setSetupValue(UsbSetup& s, uint16_t value) {
    s[2] = static_cast<uint8_t>(value);
    s[3] = static_cast<uint8_t>(value >> 8);
}
inline void setSetupLength(UsbSetup& s, uint16_t length) {
    s[6] = static_cast<uint8_t>(length);
    s[7] = static_cast<uint8_t>(length >> 8);
}

// A setup packet from its fields.
constexpr UsbSetup makeSetup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length) {
    return {requestType,
            request,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

// A 16-bit field of a descriptor (low byte first) at offset `at`; 0 where
// the bytes end before it.
inline uint16_t le16(std::span<const uint8_t> bytes, size_t at) {
    return at + 1 < bytes.size() ? static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8) : 0;
}

// Walks the descriptors of a configuration as a host does, the
// configuration's own first: visit(descriptor) for each whole one, its
// length and type in its first two bytes. False when one claims fewer than
// 2 bytes or runs past the end; the walk stops before it.
template <class Visit>
bool walkDescriptors(std::span<const uint8_t> bytes, Visit visit) {
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = bytes[at];
        if (length < 2 || at + length > bytes.size()) return false;
        visit(bytes.subspan(at, length));
        at += length;
    }
    return true;
}

}  // namespace usb
