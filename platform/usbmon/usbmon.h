// The packet header of a usbmon capture, as the kernel's binary interface
// gives it and pcap link type 220 (LINKTYPE_USB_LINUX_MMAPPED) stores it:
// 64 bytes in front of each event's data. Built and read in byte arrays
// with named offsets, little-endian, as the machines this runs on write
// them; nothing is cast to a struct.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/usb/usb.h"

namespace usbmon {

namespace packet {
constexpr size_t ID = 0;              // 8: the URB's identity, the same in its submit and completion
constexpr size_t TYPE = 8;            // 1: EVENT_SUBMIT, EVENT_COMPLETE, EVENT_ERROR
constexpr size_t TRANSFER_TYPE = 9;   // 1: XFER_*
constexpr size_t ENDPOINT = 10;       // 1: endpoint number, 0x80 for IN (also on control)
constexpr size_t DEVICE = 11;         // 1: the device's address on its bus
constexpr size_t BUS = 12;            // 2
constexpr size_t SETUP_FLAG = 14;     // 1: 0 when the setup bytes are there, else '-'
constexpr size_t DATA_FLAG = 15;      // 1: 0 when data follows, else '<' (IN submit), '>' (OUT completion)
constexpr size_t SECONDS = 16;        // 8: signed, since the epoch
constexpr size_t MICROSECONDS = 24;   // 4: signed
constexpr size_t STATUS = 28;         // 4: signed; -EINPROGRESS on a submit
constexpr size_t LENGTH = 32;         // 4: submit: bytes asked for; completion: bytes moved
constexpr size_t CAPTURED = 36;       // 4: data bytes after the header
constexpr size_t SETUP = 40;          // 8: a control submit's setup packet
constexpr size_t INTERVAL = 48;       // 4
constexpr size_t START_FRAME = 52;    // 4
constexpr size_t FLAGS = 56;          // 4: the URB's transfer flags
constexpr size_t DESCRIPTORS = 60;    // 4: isochronous descriptors that follow
constexpr size_t SIZE = 64;
}  // namespace packet
static_assert(packet::SETUP + usb::SETUP_PACKET_SIZE == packet::INTERVAL);
static_assert(packet::DESCRIPTORS + 4 == packet::SIZE);

constexpr uint8_t EVENT_SUBMIT = 'S';
constexpr uint8_t EVENT_COMPLETE = 'C';
constexpr uint8_t EVENT_ERROR = 'E';  // a submission the host controller refused

constexpr uint8_t XFER_ISOCHRONOUS = 0;
constexpr uint8_t XFER_INTERRUPT = 1;
constexpr uint8_t XFER_CONTROL = 2;
constexpr uint8_t XFER_BULK = 3;

constexpr uint8_t FLAG_PRESENT = 0;  // SETUP_FLAG, DATA_FLAG: the bytes are there
constexpr uint8_t FLAG_NO_SETUP = '-';
constexpr uint8_t FLAG_IN_SUBMIT = '<';
constexpr uint8_t FLAG_OUT_COMPLETE = '>';

constexpr uint32_t URB_DIR_IN = 0x0200;  // transfer flag of an IN URB

// pcap's link type for these packets.
constexpr int LINKTYPE_USB_LINUX_MMAPPED = 220;

struct Packet {
    uint64_t id = 0;
    uint8_t type = EVENT_SUBMIT;
    uint8_t transferType = XFER_CONTROL;
    uint8_t endpoint = 0;
    uint8_t device = 0;
    uint16_t bus = 0;
    uint8_t setupFlag = FLAG_NO_SETUP;
    uint8_t dataFlag = FLAG_PRESENT;
    int64_t seconds = 0;
    int32_t microseconds = 0;
    int32_t status = 0;
    uint32_t length = 0;
    uint32_t captured = 0;
    usb::UsbSetup setup{};
    int32_t interval = 0;
    int32_t startFrame = 0;
    uint32_t flags = 0;
    uint32_t descriptors = 0;

    bool in() const { return (endpoint & usb::ENDPOINT_DIR_IN) != 0; }
    bool hasSetup() const { return setupFlag == FLAG_PRESENT; }
    bool operator==(const Packet&) const = default;
};

void encode(const Packet& p, std::span<uint8_t, packet::SIZE> out);
Packet decode(std::span<const uint8_t, packet::SIZE> in);

}  // namespace usbmon
