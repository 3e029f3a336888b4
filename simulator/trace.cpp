/*
 * Formats one text line per USB transfer and appends it to a file that several threads may write
 * at once. traceLine builds the text, and TraceFile::write formats it outside the lock, then
 * writes and flushes it under the mutex so lines never interleave.
 */
#include "simulator/trace.h"

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// Two lowercase digits per byte, high nibble first: 0xA5 gives "a5".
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
    // Endpoint 0x82 has bit 7 set, so it gives "IN 82 ".
    std::snprintf(head, sizeof head, "%s %02x ", (endpoint & 0x80) ? "IN" : "OUT", endpoint);
    return std::string(head) + hex(setup) + " " + (shown.empty() ? "-" : hex(shown)) + " " +
           usb::usbStatusName(status) + "\n";
}

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string& path, std::string& error) {
    close();
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = "cannot write the trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    d_file = file;
    return true;
}

void TraceFile::close() {
    std::lock_guard lock(d_mutex);
    // The exchange clears the pointer before fclose, so a writer that checks it afterwards skips
    // the write.
    if (FILE* file = d_file.exchange(nullptr)) std::fclose(file);
}

void TraceFile::write(uint8_t endpoint, const usb::UsbSetup& setup, std::span<const uint8_t> shown,
                      usb::UsbStatus status) {
    // An unlocked check skips formatting when no file is open. It is repeated under the lock
    // because close may run in between.
    if (d_file == nullptr) return;
    const std::string line = traceLine(endpoint, setup, shown, status);
    std::lock_guard lock(d_mutex);
    FILE* file = d_file;
    if (file == nullptr) return;
    std::fputs(line.c_str(), file);
    std::fflush(file);
}

}  // namespace sim
