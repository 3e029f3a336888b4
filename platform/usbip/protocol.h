// USB/IP wire format (the Linux kernel's usbip protocol, version 1.1.1):
// the operation packets of the device list and the import, the 48-byte
// headers of the URB traffic, and the exported device records. Every field
// is big-endian on the wire except the 8 setup bytes, which travel as USB
// sends them. Packets are built in byte arrays with named offsets; nothing
// is cast to a struct.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/usb.h"

namespace usbip {

constexpr uint16_t VERSION = 0x0111;
constexpr uint16_t DEFAULT_PORT = 3240;

// Operation codes of the connection's first exchange.
constexpr uint16_t OP_REQ_DEVLIST = 0x8005;
constexpr uint16_t OP_REP_DEVLIST = 0x0005;
constexpr uint16_t OP_REQ_IMPORT = 0x8003;
constexpr uint16_t OP_REP_IMPORT = 0x0003;

constexpr uint32_t ST_OK = 0;
constexpr uint32_t ST_NA = 1;  // the one error status of the operation replies

// Commands of an imported device's connection.
constexpr uint32_t CMD_SUBMIT = 1;
constexpr uint32_t CMD_UNLINK = 2;
constexpr uint32_t RET_SUBMIT = 3;
constexpr uint32_t RET_UNLINK = 4;

constexpr uint32_t DIR_OUT = 0;
constexpr uint32_t DIR_IN = 1;

// Linux errno values carried, negated, in the status fields, and a URB's
// status both ways (platform/usb).
using usb::ERR_ECONNRESET;
using usb::ERR_EINVAL;
using usb::ERR_ENODEV;
using usb::ERR_ENOENT;
using usb::ERR_EPIPE;
using usb::ERR_EPROTO;
using usb::ERR_ESHUTDOWN;
using usb::ERR_ETIMEDOUT;
using usb::urbStatusOf;
using usb::usbStatusOf;

constexpr uint32_t SPEED_FULL = 2;
constexpr uint32_t SPEED_HIGH = 3;

// Largest data stage either side accepts; anything longer is a broken peer.
constexpr uint32_t MAX_TRANSFER_LENGTH = 1u << 20;
// Most devices a device list may announce before it is taken as garbage.
constexpr uint32_t MAX_LISTED_DEVICES = 1024;

// ---- operation header: every OP_* packet starts with it ----
namespace op {
constexpr size_t VERSION = 0;  // 2
constexpr size_t CODE = 2;     // 2
constexpr size_t STATUS = 4;   // 4
constexpr size_t SIZE = 8;
}  // namespace op

// OP_REP_DEVLIST: the header, the device count, then per device one device
// record followed by one interface record per interface.
namespace devlist {
constexpr size_t COUNT = op::SIZE;  // 4
constexpr size_t SIZE = COUNT + 4;  // before the first device
}  // namespace devlist

// OP_REQ_IMPORT: the header and the bus id.
namespace import_req {
constexpr size_t BUSID = op::SIZE;  // 32
constexpr size_t SIZE = BUSID + 32;
}  // namespace import_req
static_assert(import_req::SIZE == 40);

// An exported device as listed and as the import answers it.
namespace device {
constexpr size_t PATH = 0;          // 256, NUL-terminated
constexpr size_t BUSID = 256;       // 32, NUL-terminated
constexpr size_t BUSNUM = 288;      // 4
constexpr size_t DEVNUM = 292;      // 4
constexpr size_t SPEED = 296;       // 4
constexpr size_t ID_VENDOR = 300;   // 2
constexpr size_t ID_PRODUCT = 302;  // 2
constexpr size_t BCD_DEVICE = 304;  // 2
constexpr size_t DEVICE_CLASS = 306;
constexpr size_t DEVICE_SUBCLASS = 307;
constexpr size_t DEVICE_PROTOCOL = 308;
constexpr size_t CONFIGURATION_VALUE = 309;
constexpr size_t NUM_CONFIGURATIONS = 310;
constexpr size_t NUM_INTERFACES = 311;
constexpr size_t SIZE = 312;
constexpr size_t PATH_SIZE = 256;
constexpr size_t BUSID_SIZE = 32;
}  // namespace device
static_assert(device::NUM_INTERFACES + 1 == device::SIZE);

namespace interface {
constexpr size_t CLASS = 0;
constexpr size_t SUBCLASS = 1;
constexpr size_t PROTOCOL = 2;
constexpr size_t PADDING = 3;
constexpr size_t SIZE = 4;
}  // namespace interface

// OP_REP_IMPORT: the header, then (status 0 only) the device record.
namespace import_rep {
constexpr size_t DEVICE = op::SIZE;
constexpr size_t SIZE = DEVICE + device::SIZE;
}  // namespace import_rep
static_assert(import_rep::SIZE == 320);

// ---- URB header, 48 bytes: the basic part, then per command ----
namespace hdr {
constexpr size_t COMMAND = 0;
constexpr size_t SEQNUM = 4;
constexpr size_t DEVID = 8;
constexpr size_t DIRECTION = 12;
constexpr size_t EP = 16;
// CMD_SUBMIT
constexpr size_t TRANSFER_FLAGS = 20;
constexpr size_t TRANSFER_BUFFER_LENGTH = 24;
constexpr size_t START_FRAME = 28;
constexpr size_t NUMBER_OF_PACKETS = 32;
constexpr size_t INTERVAL = 36;
constexpr size_t SETUP = 40;  // 8
// RET_SUBMIT
constexpr size_t STATUS = 20;
constexpr size_t ACTUAL_LENGTH = 24;
constexpr size_t RET_START_FRAME = 28;
constexpr size_t RET_NUMBER_OF_PACKETS = 32;
constexpr size_t ERROR_COUNT = 36;
// CMD_UNLINK
constexpr size_t UNLINK_SEQNUM = 20;
// RET_UNLINK: STATUS at 20
constexpr size_t SIZE = 48;
}  // namespace hdr
static_assert(hdr::SETUP + 8 == hdr::SIZE);

// non-isochronous transfers carry this as their packet count
constexpr uint32_t NOT_ISOCHRONOUS = 0xFFFFFFFF;

// ---- big-endian stores, the protocol's byte order ----
inline void storeBe16(std::span<uint8_t> b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void storeBe32(std::span<uint8_t> b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
inline uint16_t loadBe16(std::span<const uint8_t> b, size_t at) {
    return uint16_t((b[at] << 8) | b[at + 1]);
}
inline uint32_t loadBe32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           uint32_t(b[at + 3]);
}

// ---- decoded forms ----
struct OpHeader {
    uint16_t version = VERSION;
    uint16_t code = 0;
    uint32_t status = 0;
};

struct Interface {
    uint8_t cls = 0, subclass = 0, protocol = 0;
};

struct Device {
    std::string path;   // below 256 bytes
    std::string busid;  // below 32 bytes
    uint32_t busnum = 0, devnum = 0, speed = 0;
    uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
    uint8_t deviceClass = 0, deviceSubclass = 0, deviceProtocol = 0;
    uint8_t configurationValue = 0, numConfigurations = 0, numInterfaces = 0;
    std::vector<Interface> interfaces;  // listed in a device list only

    uint32_t devid() const { return (busnum << 16) | devnum; }
};

struct Header {
    uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
    // CMD_SUBMIT
    uint32_t transferFlags = 0, transferBufferLength = 0, startFrame = 0;
    uint32_t numberOfPackets = 0, interval = 0;
    usb::UsbSetup setup{};  // as USB sends it
    // RET_SUBMIT / RET_UNLINK
    int32_t status = 0;
    uint32_t actualLength = 0, errorCount = 0;
    // CMD_UNLINK
    uint32_t unlinkSeqnum = 0;
};

// Encoders write every byte of their target (zero where nothing is set).
void encodeOpHeader(const OpHeader& h, std::span<uint8_t, op::SIZE> out);
OpHeader decodeOpHeader(std::span<const uint8_t, op::SIZE> in);

// A device record; false when path or busid do not fit with their NUL.
bool encodeDevice(const Device& d, std::span<uint8_t, device::SIZE> out);
// nullopt when path or busid is not NUL-terminated inside its field.
std::optional<Device> decodeDevice(std::span<const uint8_t, device::SIZE> in);
void encodeInterface(const Interface& i, std::span<uint8_t, interface::SIZE> out);
Interface decodeInterface(std::span<const uint8_t, interface::SIZE> in);

// Whole operation packets.
std::vector<uint8_t> encodeDevlistRequest();
std::vector<uint8_t> encodeDevlistReply(const std::vector<Device>& devices);
std::vector<uint8_t> encodeImportRequest(const std::string& busid);
// status ST_OK with the device record, else the bare header.
std::vector<uint8_t> encodeImportReply(uint32_t status, const Device* device);

// The 48-byte URB header for the given command; fields of other commands
// are left zero.
void encodeHeader(const Header& h, std::span<uint8_t, hdr::SIZE> out);
// Reads the fields of the command named at offset 0; an unknown command
// gives nullopt.
std::optional<Header> decodeHeader(std::span<const uint8_t, hdr::SIZE> in);

// The bus id field of an import request: nullopt unless NUL-terminated.
std::optional<std::string> decodeBusid(std::span<const uint8_t, device::BUSID_SIZE> in);


}  // namespace usbip
