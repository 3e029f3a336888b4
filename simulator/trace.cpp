#include "simulator/trace.h"

#include <cstdio>

namespace sim {
namespace {

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace

std::string traceLine(uint8_t endpoint, const usb::UsbSetup& setup,
                      std::span<const uint8_t> shown, usb::UsbStatus status) {
    char head[16];
    std::snprintf(head, sizeof head, "%s %02x ", (endpoint & 0x80) ? "IN" : "OUT", endpoint);
    return std::string(head) + hex(setup) + " " + (shown.empty() ? "-" : hex(shown)) + " " +
           usb::usbStatusName(status) + "\n";
}

}  // namespace sim
