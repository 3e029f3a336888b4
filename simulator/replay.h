// An oscilloscope whose answers come from a usbmon capture (a recording
// made with --record, by the kernel's usbmon with tcpdump or Wireshark, or
// of a USB/IP road): the device's protocol transfers, in the order
// recorded, each answered with the recorded status and IN data. A request
// that differs from the recording (its setup packet, its OUT data, its
// place in the order) is answered as stalled and reported once; so is
// every request after it, since the replay no longer follows the
// recording. The standard requests (descriptors, configuration) are left
// to the device model, which takes the recording's identifiers: a host
// enumerates each road in its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulator/scope.h"

namespace sim {

// One transfer of the recording: what was asked, and what came of it.
struct RecordedTransfer {
    size_t number = 0;        // 1-based, among the device's protocol transfers
    size_t submitFrame = 0;   // the capture's records (1-based, as Wireshark numbers them)
    size_t completeFrame = 0;
    uint8_t endpoint = 0;     // with its direction bit; 0x00 or 0x80 for control
    bool control = true;
    UsbSetup setup{};
    uint32_t length = 0;          // bytes asked for
    std::vector<uint8_t> out;     // OUT: the data sent, as far as captured
    int32_t status = 0;           // the completion's URB status
    uint32_t moved = 0;
    std::vector<uint8_t> in;      // IN: the answer, as far as captured

    bool isIn() const { return (endpoint & usb::ENDPOINT_DIR_IN) != 0; }
};

struct Recording {
    uint16_t bus = 0;    // the oscilloscope's, in the capture
    uint8_t device = 0;
    // Its descriptors, when the capture holds their answers; empty otherwise.
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configuration;
    std::vector<RecordedTransfer> transfers;
    size_t standardRequests = 0;  // left to the model
    size_t unanswered = 0;        // submitted, no completion in the capture: left out

    // The recorded identifiers; nullopt without a device descriptor.
    std::optional<uint16_t> vendorId() const;
    std::optional<uint16_t> productId() const;
};

// The oscilloscope's traffic in a capture: the device that answered
// vendor requests (the first to be asked one). nullopt with a one-line
// `error` for a file that is not a usbmon capture or holds no such device.
std::optional<Recording> readRecording(const std::string& path, std::string& error);

// "c0 c7 00 10 00 00 40 00 in 64" / "40 d1 33 10 00 00 01 00 out 5a": a
// request as the messages show it.
std::string describeRequest(uint8_t endpoint, const UsbSetup& setup, bool in, std::span<const uint8_t> out,
                            size_t length);

class Replay : public Answers {
public:
    // `report` gets one line (without the newline) for the first request
    // that differs, or that comes after the recording's end.
    Replay(Recording recording, std::function<void(const std::string&)> report);

    UsbStatus answer(uint8_t endpoint, const UsbSetup& setup, std::span<uint8_t> data,
                     size_t& transferred) override;

    size_t recorded() const { return d_recording.transfers.size(); }
    // Transfers answered as recorded so far.
    size_t replayed() const;
    // Whether a request differed (or came after the end).
    bool diverged() const;
    // Every recorded transfer asked for, and none differed.
    bool complete() const { return !diverged() && replayed() == recorded(); }
    // One line on how far the replay came.
    std::string summary() const;

private:
    UsbStatus refuse(const std::string& why);

    Recording d_recording;
    std::function<void(const std::string&)> d_report;
    mutable std::mutex d_mutex;
    size_t d_next = 0;
    bool d_diverged = false;
};

}  // namespace sim
