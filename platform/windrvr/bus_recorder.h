// A recording of every transfer the buses carry, written as a usbmon
// capture (platform/usbmon) that Wireshark, tshark and umockdev read and
// virtual-scope --replay serves again. It wraps the buses (RecordingBus),
// so that every road records alike, without root or the kernel's usbmon.
//
// What a recording holds:
// - for each device opened, first its device and configuration
//   descriptors, as one GET_DESCRIPTOR exchange each: what the device gave
//   when it was plugged in (a replay answers with the same identifiers);
// - then every transfer sent to it (control, bulk, a halt's clearing), a
//   submit record when it was sent (setup packet, OUT data) and a
//   completion record when its fate was known (status, IN data), as the
//   kernel writes them;
// - nothing that was not sent: a request a bus refused before sending
//   (UsbStatus::invalid), nor any call on a device that has gone.
// Each transfer's two records are handed to the system together once it
// has completed: a run that is stopped, killed or fails leaves the
// recording complete up to its last transfer, with no record cut.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/usbmon/capture.h"
#include "platform/windrvr/bus.h"

namespace windrvr {

class TransferRecorder {
public:
    // A file that cannot take a record any more is reported once to
    // `notices` (BusNotice::recordingStopped, `where` the file), and the
    // recording ends there; the buses go on.
    TransferRecorder(std::unique_ptr<usbmon::CaptureWriter> file, std::string path, NoticeSink notices);

    // The device's number in the recording (its address on bus 1), given
    // when it is first attached.
    uint8_t deviceNumber(const Bus* bus, uint32_t id);
    // A device attached: its descriptors, from `info` as attach wrote it.
    void attached(uint8_t device, std::span<const uint8_t> info);
    // One transfer: `setup` for control (endpoint 0), otherwise `endpoint`
    // with its direction bit; `data` the OUT bytes, or the IN bytes moved.
    struct Transfer {
        uint8_t device = 0;
        uint8_t endpoint = 0;
        bool in = false;
        usb::UsbSetup setup{};
        std::span<const uint8_t> data;  // OUT: sent; IN: the answer, `moved` bytes
        uint32_t length = 0;            // asked for (OUT: data.size())
        uint32_t moved = 0;
        int32_t urbStatus = 0;
        std::chrono::system_clock::time_point sent, done;
    };
    void record(const Transfer& t);

private:
    void flush();

    std::mutex d_mutex;
    std::unique_ptr<usbmon::CaptureWriter> d_file;
    std::string d_path;
    NoticeSink d_notices;
    std::map<std::pair<const Bus*, uint32_t>, uint8_t> d_devices;
    uint64_t d_nextUrb = 1;
    uint8_t d_nextDevice = 2;  // 1 is the root hub's on a real bus
};

// A bus whose every transfer the recorder writes down; calls go on to
// `inner` unchanged.
class RecordingBus : public Bus {
public:
    RecordingBus(std::shared_ptr<Bus> inner, std::shared_ptr<TransferRecorder> recorder);

    UsbStatus attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) override;
    void detach(uint32_t id) override;
    UsbStatus reset(uint32_t id) override;
    UsbStatus control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                      uint32_t timeoutMs, size_t& transferred) override;
    QueueOutcome controlQueue(uint32_t id, std::span<const ControlRequest> requests,
                              const QueueCallbacks& callbacks) override;
    UsbStatus bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                       uint32_t timeoutMs, size_t& transferred) override;
    UsbStatus clearHalt(uint32_t id, uint8_t endpoint) override;
    UsbStatus abort(uint32_t id, uint8_t endpoint) override;

protected:
    std::vector<UsbDeviceEntry> list(const DeviceFilter& filter) override;

private:
    // Whether a call that ended with `status` reached the device; a device
    // found gone is recorded no further.
    bool reached(uint32_t id, UsbStatus status);

    std::shared_ptr<Bus> d_inner;
    std::shared_ptr<TransferRecorder> d_recorder;
    std::map<uint32_t, bool> d_gone;  // by id, while attached
};

// Each bus wrapped, all into the one recorder.
std::vector<std::shared_ptr<Bus>> recordBuses(std::vector<std::shared_ptr<Bus>> buses,
                                              std::shared_ptr<TransferRecorder> recorder);

}  // namespace windrvr
