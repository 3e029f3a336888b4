// The fuzz targets' entries: each takes one input and drives the real code
// with it, aborting when the code does what it must never do. Linked into
// the libFuzzer programs (clang build, ROMWRITE_FUZZ=ON) and into the corpus
// test of the normal build, which feeds every stored input through the same
// entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

// The server reading a client's bytes: one connection over loopback to a
// vscope::Server; the input is everything the client sends.
int usbipServer(const uint8_t* data, size_t size);
// The USB/IP bus reading a server's replies: the input is what a server
// answers on the device-list connection and on the import connection.
int usbipClient(const uint8_t* data, size_t size);
// The description of a boot image: describeImage and formatImageInfo.
int imageInfo(const uint8_t* data, size_t size);
// The driver stand-in's ioControl: a sequence of requests with arbitrary
// codes, sizes and records, over a simulated oscilloscope.
int driverIoControl(const uint8_t* data, size_t size);
// The device model's control requests, bulk reads and halts.
int scopeControl(const uint8_t* data, size_t size);

struct Target {
    const char* name;  // the corpus folder's name
    Entry entry;
};
inline constexpr Target TARGETS[] = {
    {"usbip_server", usbipServer},         {"usbip_client", usbipClient},
    {"image_info", imageInfo},             {"driver_iocontrol", driverIoControl},
    {"scope_control", scopeControl},
};

inline Entry find(std::string_view name) {
    for (const Target& t : TARGETS)
        if (name == t.name) return t.entry;
    return nullptr;
}

// Reads an input front to back; past its end every value is zero.
class Input {
public:
    Input(const uint8_t* data, size_t size) : d_data(data), d_size(size) {}
    bool empty() const { return d_at >= d_size; }
    size_t left() const { return empty() ? 0 : d_size - d_at; }
    uint8_t byte() { return empty() ? 0 : d_data[d_at++]; }
    uint16_t le16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t le32() { return le16() | static_cast<uint32_t>(le16()) << 16; }
    // Up to n bytes (fewer at the end).
    std::span<const uint8_t> take(size_t n) {
        n = n < left() ? n : left();
        std::span<const uint8_t> out(d_data + d_at, n);
        d_at += n;
        return out;
    }

private:
    const uint8_t* d_data;
    size_t d_size;
    size_t d_at = 0;
};

// Reports a broken promise of the code under test and aborts, so that
// libFuzzer and the corpus test both see it.
[[noreturn]] void broken(const char* what);

}  // namespace fuzz
