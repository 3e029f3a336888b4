/*
 * Wraps another bus, forwards every call to it, and writes the transfers that reached a device to
 * a usbmon-style capture through a shared TransferRecorder. Each recorded transfer becomes a
 * submit packet and a completion packet with the same URB id, numbered and written under the
 * recorder's mutex. Devices get small numbers per (bus, id) pair, and a successful attach first
 * records the device and configuration descriptors as GET_DESCRIPTOR answers. A failed flush drops
 * the capture file and sends one notice, after which calls still run but nothing more is written.
 */
#include "platform/windrvr/bus_recorder.h"

#include <algorithm>

namespace windrvr {
namespace {

using Clock = std::chrono::system_clock;
using usb::ERR_ECONNRESET;
using usb::ERR_EINPROGRESS;

// Splits microseconds since the epoch into whole seconds and the remainder; for example, 3'500'000
// µs gives 3 s and 500'000 µs.
void stamp(usbmon::Packet& p, Clock::time_point when) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    p.seconds = us / 1'000'000;
    p.microseconds = static_cast<int32_t>(us % 1'000'000);
}

}  // namespace

TransferRecorder::TransferRecorder(std::unique_ptr<usbmon::CaptureWriter> file, std::string path,
                                   NoticeSink notices)
    : d_file(std::move(file)), d_path(std::move(path)), d_notices(std::move(notices)) {}

uint8_t TransferRecorder::deviceNumber(const Bus* bus, uint32_t id) {
    std::lock_guard lock(d_mutex);
    // emplace leaves an existing entry alone, so a known pair keeps its number and only a new pair
    // advances the counter.
    auto [it, added] = d_devices.emplace(std::make_pair(bus, id), d_nextDevice);
    // Addresses go up to 127; a run that opens more devices than that
    // shares the last.
    if (added && d_nextDevice < 127) ++d_nextDevice;
    return it->second;
}

void TransferRecorder::attached(uint8_t device, std::span<const uint8_t> info) {
    using namespace usb;
    // Only info that opens with a full device descriptor and room for a configuration header is
    // recorded; anything else is skipped silently.
    if (info.size() < DEVICE_DESCRIPTOR_SIZE + CONFIGURATION_DESCRIPTOR_SIZE ||
        info[0] != DEVICE_DESCRIPTOR_SIZE || info[1] != DESC_DEVICE)
        return;
    const std::span<const uint8_t> config = info.subspan(DEVICE_DESCRIPTOR_SIZE);
    if (config[1] != DESC_CONFIGURATION) return;
    // wTotalLength may claim more than info holds, so the length written is capped: a total of 300
    // with 200 bytes present records 200.
    const size_t total = std::min<size_t>(le16(config, 2), config.size());
    const auto now = Clock::now();
    Transfer t;
    t.device = device;
    t.in = true;
    t.sent = t.done = now;
    t.setup = makeSetup(DIR_IN, GET_DESCRIPTOR, DESC_DEVICE << 8, 0, DEVICE_DESCRIPTOR_SIZE);
    t.data = info.first(DEVICE_DESCRIPTOR_SIZE);
    t.length = t.moved = DEVICE_DESCRIPTOR_SIZE;
    record(t);
    t.setup = makeSetup(DIR_IN, GET_DESCRIPTOR, DESC_CONFIGURATION << 8, 0, static_cast<uint16_t>(total));
    t.data = config.first(total);
    t.length = t.moved = static_cast<uint32_t>(total);
    record(t);
}

void TransferRecorder::record(const Transfer& t) {
    std::lock_guard lock(d_mutex);
    usbmon::Packet p;
    p.id = d_nextUrb++;
    // Endpoint 0 is written as control and any other endpoint as bulk; the bus number is always 1.
    p.transferType = t.endpoint == 0 ? usbmon::XFER_CONTROL : usbmon::XFER_BULK;
    p.endpoint = static_cast<uint8_t>((t.endpoint & usb::ENDPOINT_NUMBER_MASK) | (t.in ? usb::ENDPOINT_DIR_IN : 0));
    p.device = t.device;
    p.bus = 1;
    p.flags = t.in ? usbmon::URB_DIR_IN : 0;

    // The submit: the setup packet and what goes out; an IN's data is to come.
    p.type = usbmon::EVENT_SUBMIT;
    stamp(p, t.sent);
    // A submit carries -EINPROGRESS, as usbmon shows for a request not yet complete.
    p.status = -ERR_EINPROGRESS;
    p.length = t.length;
    if (t.endpoint == 0) {
        p.setupFlag = usbmon::FLAG_PRESENT;
        p.setup = t.setup;
    }
    p.dataFlag = t.in ? usbmon::FLAG_IN_SUBMIT : usbmon::FLAG_PRESENT;
    // An IN submit carries no data, and an OUT submit carries all it sends while its completion
    // carries none.
    if (d_file) d_file->write(p, t.in ? std::span<const uint8_t>() : t.data);

    // The completion: the status, and what came in.
    p.type = usbmon::EVENT_COMPLETE;
    stamp(p, t.done);
    p.status = t.urbStatus;
    p.length = t.moved;
    p.setupFlag = usbmon::FLAG_NO_SETUP;
    p.setup = {};
    p.dataFlag = t.in ? usbmon::FLAG_PRESENT : usbmon::FLAG_OUT_COMPLETE;
    if (d_file)
        d_file->write(p, t.in ? t.data.first(std::min<size_t>(t.moved, t.data.size())) : std::span<const uint8_t>());
    // Flushing after each transfer keeps the file whole up to the last transfer written.
    flush();
}

void TransferRecorder::flush() {
    // Once the writer is dropped this returns at once, so the failure is reported a single time;
    // later records still use up URB ids.
    if (!d_file || d_file->flush()) return;
    if (d_notices)
        d_notices({BusNotice::recordingStopped, d_path, 0, 0, UsbStatus::io, d_file->error()});
    d_file.reset();  // what was written stays; nothing more is
}

RecordingBus::RecordingBus(std::shared_ptr<Bus> inner, std::shared_ptr<TransferRecorder> recorder)
    : d_inner(std::move(inner)), d_recorder(std::move(recorder)) {}

std::vector<UsbDeviceEntry> RecordingBus::list(const DeviceFilter& filter) { return d_inner->scan(filter); }

bool RecordingBus::reached(uint32_t id, UsbStatus status) {
    // Refused before it was sent, or on a device that had gone already.
    if (status == UsbStatus::invalid || d_gone[id]) return false;
    if (status == UsbStatus::gone) d_gone[id] = true;
    return true;
}

UsbStatus RecordingBus::attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) {
    const UsbStatus status = d_inner->attach(id, info);
    if (status == UsbStatus::ok) {
        // A fresh attach clears the gone mark so this device's transfers are recorded again.
        d_gone[id] = false;
        d_recorder->attached(d_recorder->deviceNumber(this, id), info);
    }
    return status;
}

void RecordingBus::detach(uint32_t id) {
    d_inner->detach(id);
    d_gone.erase(id);
}

// What a reset sends is the bus's own (libusb clears each endpoint's halt,
// the others send nothing): it is not written down.
UsbStatus RecordingBus::reset(uint32_t id) { return d_inner->reset(id); }

UsbStatus RecordingBus::control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                                uint32_t timeoutMs, size_t& transferred) {
    TransferRecorder::Transfer t;
    // Taken before the inner call so the submit shows when the request went out.
    t.sent = Clock::now();
    const UsbStatus status = d_inner->control(id, setup, data, timeoutMs, transferred);
    if (!reached(id, status)) return status;
    t.done = Clock::now();
    t.device = d_recorder->deviceNumber(this, id);
    t.in = usb::setupIn(setup);
    t.setup = setup;
    t.data = data;
    t.length = static_cast<uint32_t>(data.size());
    // Capped at the buffer size, so a bus reporting more never makes the record read past the
    // data.
    t.moved = static_cast<uint32_t>(std::min(transferred, data.size()));
    t.urbStatus = usb::urbStatusOf(status);
    d_recorder->record(t);
    return status;
}

QueueOutcome RecordingBus::controlQueue(uint32_t id, std::span<const ControlRequest> requests,
                                        const QueueCallbacks& callbacks) {
    // The lambda below captures by reference, so it may only be called while the inner
    // controlQueue is still running.
    const uint8_t device = d_recorder->deviceNumber(this, id);
    // Each request sent is written as its fate is known, in request order;
    // its submit carries the time it was sent.
    const QueueCallbacks recorded{callbacks.stop, [&](size_t i, const ControlResult& r) {
        const ControlRequest& request = requests[i];
        const UsbStatus status = r.status;
        if (r.fate != ControlResult::unsent && reached(id, status)) {
            TransferRecorder::Transfer t;
            t.done = Clock::now();
            // The send time is rebuilt by subtracting the time the request took from its
            // completion time.
            t.sent = t.done - r.took;
            t.device = device;
            t.in = request.in();
            t.setup = request.packet();
            t.data = request.data;
            t.length = static_cast<uint32_t>(request.data.size());
            t.moved = std::min<uint32_t>(r.moved, t.length);
            // An unlinked request is written with -ECONNRESET, as usbmon shows a cancelled
            // request; others map their status.
            t.urbStatus = r.fate == ControlResult::unlinked ? -ERR_ECONNRESET : usb::urbStatusOf(status);
            d_recorder->record(t);
        }
        // The caller's callback runs for every request, recorded or not, after its record is
        // written.
        if (callbacks.result) callbacks.result(i, r);
    }};
    return d_inner->controlQueue(id, requests, recorded);
}

UsbStatus RecordingBus::bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                                 uint32_t timeoutMs, size_t& transferred) {
    TransferRecorder::Transfer t;
    t.sent = Clock::now();
    const UsbStatus status = d_inner->bulkRead(id, endpoint, data, timeoutMs, transferred);
    if (!reached(id, status)) return status;
    t.done = Clock::now();
    t.device = d_recorder->deviceNumber(this, id);
    t.endpoint = endpoint;
    t.in = true;
    t.data = data;
    t.length = static_cast<uint32_t>(data.size());
    t.moved = static_cast<uint32_t>(std::min(transferred, data.size()));
    t.urbStatus = usb::urbStatusOf(status);
    d_recorder->record(t);
    return status;
}

// The pipe reset is the standard request that clears the halt, on the wire.
UsbStatus RecordingBus::clearHalt(uint32_t id, uint8_t endpoint) {
    TransferRecorder::Transfer t;
    t.sent = Clock::now();
    const UsbStatus status = d_inner->clearHalt(id, endpoint);
    if (!reached(id, status)) return status;
    t.done = Clock::now();
    t.device = d_recorder->deviceNumber(this, id);
    // Written as a CLEAR_FEATURE(ENDPOINT_HALT) request with the endpoint as wIndex and no data.
    t.setup = usb::makeSetup(usb::RECIPIENT_ENDPOINT, usb::CLEAR_FEATURE, usb::FEATURE_ENDPOINT_HALT, endpoint, 0);
    t.urbStatus = usb::urbStatusOf(status);
    d_recorder->record(t);
    return status;
}

// Cancels what is pending on this side only: nothing reaches the device.
UsbStatus RecordingBus::abort(uint32_t id, uint8_t endpoint) { return d_inner->abort(id, endpoint); }

std::vector<std::shared_ptr<Bus>> recordBuses(std::vector<std::shared_ptr<Bus>> buses,
                                              std::shared_ptr<TransferRecorder> recorder) {
    // Every wrapper shares one recorder, and device numbers are keyed by the wrapper's address, so
    // devices of different buses never share a number until the 127 limit.
    for (auto& bus : buses) bus = std::make_shared<RecordingBus>(std::move(bus), recorder);
    return buses;
}

}  // namespace windrvr
