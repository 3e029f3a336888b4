// The driver's published interface, as programs that use it include it: the
// device name, the I/O-control codes and the byte layout of each request's
// record. Every exchange is one I/O-control request carrying one
// little-endian record, answered in place (METHOD_NEITHER). Records are built
// in byte arrays with explicit little-endian stores, never cast to structs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Where the driver answers: "\\.\WINDRVR".
constexpr char WD_DEVICE_NAME[] = "WINDRVR";
constexpr char WD_DEVICE_PATH[] = "\\\\.\\WINDRVR";
static_assert(std::string_view(WD_DEVICE_PATH).substr(4) == WD_DEVICE_NAME);

// CTL_CODE(0x9538, function, FILE_ANY_ACCESS, METHOD_NEITHER)
constexpr uint32_t windriverCtlCode(uint32_t function) {
    return (0x9538u << 16) | (0u << 14) | (function << 2) | 3u;
}
constexpr uint32_t IOCTL_WD_VERSION = windriverCtlCode(0x910);
constexpr uint32_t IOCTL_WD_USB_SCAN_DEVICES = windriverCtlCode(0x969);
constexpr uint32_t IOCTL_WD_USB_REGISTER = windriverCtlCode(0x968);
constexpr uint32_t IOCTL_WD_USB_UNREGISTER = windriverCtlCode(0x970);
constexpr uint32_t IOCTL_WD_USB_TRANSFER = windriverCtlCode(0x967);
constexpr uint32_t IOCTL_WD_USB_RESET_DEVICE = windriverCtlCode(0x93F);
static_assert(IOCTL_WD_VERSION == 0x95382443u);
static_assert(IOCTL_WD_USB_SCAN_DEVICES == 0x953825A7u);
static_assert(IOCTL_WD_USB_REGISTER == 0x953825A3u);
static_assert(IOCTL_WD_USB_UNREGISTER == 0x953825C3u);
static_assert(IOCTL_WD_USB_TRANSFER == 0x9538259Fu);
static_assert(IOCTL_WD_USB_RESET_DEVICE == 0x953824FFu);
// This driver's own request beside those: a queue of control transfers on
// one device in one call (control_queue.h), so that its bus may keep
// several in flight.
constexpr uint32_t IOCTL_WD_USB_QUEUE = windriverCtlCode(0x9A0);
static_assert(IOCTL_WD_USB_QUEUE == 0x95382683u);

// Record layouts: byte offsets of each field.
namespace wd_version {
constexpr size_t VERSION = 0;  // out
constexpr size_t SIZE = 104;
}  // namespace wd_version

namespace wd_scan {
constexpr size_t VENDOR_ID = 0;     // in
constexpr size_t PRODUCT_ID = 4;    // in
constexpr size_t DEVICE_COUNT = 8;  // out
constexpr size_t SCAN_IDS = 12;     // out, 4 bytes per device
constexpr size_t SIZE = 2056;
constexpr size_t MAX_IDS = (SIZE - SCAN_IDS) / 4;  // room in the record: 511
static_assert(MAX_IDS == 511);
}  // namespace wd_scan

namespace wd_register {
constexpr size_t SCAN_ID = 0;          // in
constexpr size_t PARAMS = 4;           // in, three 4-byte values
constexpr size_t DEVICE_HANDLE = 16;   // out; unregistration: in
constexpr size_t DEVICE_INFO = 20;     // out: the device's descriptors
constexpr size_t DEVICE_INFO_SIZE = 644;
constexpr size_t SIZE = 804;
static_assert(DEVICE_INFO + DEVICE_INFO_SIZE + 140 == SIZE);
}  // namespace wd_register

namespace wd_transfer {
constexpr size_t DEVICE_HANDLE = 0;  // in
constexpr size_t PIPE = 4;           // in
constexpr size_t READ = 8;           // in: 1 device to host, 0 host to device
constexpr size_t OPTIONS = 12;       // in: 1 = halt the pipe
constexpr size_t BUFFER = 16;        // in: address, low 32 bits
constexpr size_t BYTE_COUNT = 20;    // in
constexpr size_t TIMEOUT = 24;       // in, handed on unchanged
constexpr size_t TRANSFERRED = 28;   // out
constexpr size_t SETUP = 32;         // in, 8 bytes
constexpr size_t SUCCESS = 40;       // out, nonzero = done
// The record was laid out for 32-bit addresses. On a 64-bit build the
// buffer address's high 32 bits go into the last field, which 32-bit builds
// leave zero; the record stays 48 bytes.
constexpr size_t BUFFER_HIGH = 44;
constexpr size_t SIZE = 48;
static_assert(SETUP + 8 == SUCCESS && BUFFER_HIGH + 4 == SIZE);
constexpr uint32_t OPTION_HALT = 1;
}  // namespace wd_transfer

namespace wd_reset {
constexpr size_t DEVICE_HANDLE = 0;
constexpr size_t SIZE = 4;
}  // namespace wd_reset

// The queue's objects (control_queue.h) live in the caller's process: the
// record names them by their addresses, each 8 bytes, low half first. The
// driver fills the outcome before the request returns, also when it refuses
// the queue.
namespace wd_queue {
constexpr size_t DEVICE_HANDLE = 0;  // in
constexpr size_t COUNT = 4;          // in: the requests
constexpr size_t REQUESTS = 8;       // in: the first of COUNT ControlRequests
constexpr size_t CALLBACKS = 16;     // in: the QueueCallbacks; 0: none
constexpr size_t OUTCOME = 24;       // in: the QueueOutcome the driver fills
constexpr size_t SIZE = 32;
static_assert(OUTCOME + 8 == SIZE);
}  // namespace wd_queue

inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t loadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// An address in the 8 bytes at `p`, low half first (the queue record).
inline void storeAddress(uint8_t* p, const void* address) {
    const uint64_t a = reinterpret_cast<uintptr_t>(address);
    storeLe32(p, static_cast<uint32_t>(a));
    storeLe32(p + 4, static_cast<uint32_t>(a >> 32));
}

template <typename T>
inline T* loadAddress(const uint8_t* p) {
    const uint64_t a = loadLe32(p) | (static_cast<uint64_t>(loadLe32(p + 4)) << 32);
    return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}

// The buffer address as the transfer record carries it (offsets 16 and 44).
inline void storeBufferAddress(uint8_t* record, const void* buffer) {
    const uint64_t address = reinterpret_cast<uintptr_t>(buffer);
    storeLe32(record + wd_transfer::BUFFER, static_cast<uint32_t>(address));
    storeLe32(record + wd_transfer::BUFFER_HIGH, static_cast<uint32_t>(address >> 32));
}

inline uint8_t* loadBufferAddress(const uint8_t* record) {
    const uint64_t address = loadLe32(record + wd_transfer::BUFFER) |
                             (static_cast<uint64_t>(loadLe32(record + wd_transfer::BUFFER_HIGH)) << 32);
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}
