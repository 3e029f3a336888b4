// The --trace file of the programs that serve the device model: one line
// per transfer with direction, endpoint, the 8 setup bytes (zero for bulk),
// the data in hex ("-" for none) and the status, written as it happens.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

#include "platform/usb/usb.h"

namespace sim {

// `endpoint` with its direction bit; `shown` is what went out (OUT) or came
// back (IN).
std::string traceLine(uint8_t endpoint, const usb::UsbSetup& setup,
                      std::span<const uint8_t> shown, usb::UsbStatus status);

// Written from any thread; without a file nothing is formatted.
class TraceFile {
public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // False with a one-line `error` when `path` cannot be written.
    bool open(const std::string& path, std::string& error);
    void close();
    bool on() const { return d_file != nullptr; }

    void write(uint8_t endpoint, const usb::UsbSetup& setup, std::span<const uint8_t> shown,
               usb::UsbStatus status);

private:
    std::mutex d_mutex;              // one line at a time
    std::atomic<FILE*> d_file{nullptr};
};

}  // namespace sim
