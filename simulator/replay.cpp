/*
 * Turns a usbmon capture into a Recording and plays it back as an oscilloscope. readRecording
 * picks the first device sent a vendor control request and pairs each submit with its completion
 * by URB id. It keeps that device's control and bulk transfers in order and mines standard
 * requests only for descriptors. Replay::answer, under d_mutex, compares each request with
 * transfers[d_next]: a match advances and gives back the recorded status and IN data. A mismatch,
 * or a request past the end, sets d_diverged, so that call and every later one stalls.
 */
#include "simulator/replay.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "platform/usbmon/capture.h"

namespace sim {
namespace {

using namespace usb;

// A control submit whose bmRequestType type bits say standard; these stay with the device model
// and are not replayed.
bool standard(const usbmon::Packet& p) {
    return p.transferType == usbmon::XFER_CONTROL && p.hasSetup() && (p.setup[0] & TYPE_MASK) == TYPE_STANDARD;
}

// At most `limit` bytes as space-separated hex pairs, with " ..." after them when more exist; 20
// bytes print 16 pairs and " ...".
std::string hex(std::span<const uint8_t> bytes, size_t limit = 16) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(b, sizeof b, "%s%02x", i == 0 ? "" : " ", bytes[i]);
        out += b;
    }
    if (bytes.size() > limit) out += " ...";
    return out;
}

// What the host makes of a recorded completion: the host giving up on a
// transfer (killed, unlinked) is a transfer that was not answered in time.
UsbStatus statusOfRecorded(int32_t urbStatus) {
    // Both codes become a timeout; any other status goes through usbStatusOf.
    if (urbStatus == -ERR_ENOENT || urbStatus == -ERR_ECONNRESET) return UsbStatus::timeout;
    return usbStatusOf(urbStatus);
}

using Key = std::pair<uint16_t, uint8_t>;  // bus, device

}  // namespace

std::optional<uint16_t> Recording::vendorId() const {
    if (deviceDescriptor.size() < DEVICE_DESCRIPTOR_SIZE) return std::nullopt;
    // Little-endian 16-bit fields of the standard device descriptor: idVendor at offset 8,
    // idProduct at 10.
    return le16(deviceDescriptor, 8);
}

std::optional<uint16_t> Recording::productId() const {
    if (deviceDescriptor.size() < DEVICE_DESCRIPTOR_SIZE) return std::nullopt;
    return le16(deviceDescriptor, 10);
}

std::string describeRequest(uint8_t endpoint, const UsbSetup& setup, bool in, std::span<const uint8_t> out,
                            size_t length) {
    char head[64];
    // Endpoint number 0 means a control request, shown as its eight setup bytes; otherwise only
    // the endpoint, such as "bulk 0x81".
    if ((endpoint & ENDPOINT_NUMBER_MASK) == 0)
        std::snprintf(head, sizeof head, "%s", hex(setup).c_str());
    else
        std::snprintf(head, sizeof head, "bulk 0x%02x", endpoint);
    std::string text = head;
    // An IN request shows the length asked for; an OUT request shows up to 16 bytes of its data,
    // or "none".
    if (in) return text + " in " + std::to_string(length);
    return text + (out.empty() ? " out none" : " out " + hex(out));
}

std::optional<Recording> readRecording(const std::string& path, std::string& error) {
    auto reader = usbmon::CaptureReader::open(path, error);
    if (!reader) return std::nullopt;
    std::vector<usbmon::CaptureRecord> records;
    usbmon::CaptureRecord r;
    while (reader->next(r, error)) records.push_back(r);
    if (!error.empty()) {
        error = path + ": " + error;
        return std::nullopt;
    }

    // The oscilloscope: the device asked the first request of its own
    // protocol (a capture of a whole bus holds hubs and others too).
    std::optional<Key> scope;
    // Only submits are examined, and the first match wins, so a second device asked vendor
    // requests later in the capture is ignored.
    for (const auto& rec : records) {
        const usbmon::Packet& p = rec.header;
        if (p.type == usbmon::EVENT_SUBMIT && p.transferType == usbmon::XFER_CONTROL && p.hasSetup() &&
            (p.setup[0] & TYPE_MASK) == TYPE_VENDOR) {
            scope = Key{p.bus, p.device};
            break;
        }
    }
    if (!scope) {
        error = path + ": no device in it was sent a vendor request: not a recording of the oscilloscope";
        return std::nullopt;
    }

    Recording out;
    out.bus = scope->first;
    out.device = scope->second;
    std::map<uint64_t, size_t> pending;  // URB id -> transfer
    std::map<uint64_t, UsbSetup> asked;  // URB id -> a standard request's setup
    for (const auto& rec : records) {
        const usbmon::Packet& p = rec.header;
        // Records of every other bus and device are skipped, including hubs enumerated in the same
        // capture.
        if (Key{p.bus, p.device} != *scope) continue;
        if (p.type == usbmon::EVENT_SUBMIT) {
            if (standard(p)) {
                asked[p.id] = p.setup;
                ++out.standardRequests;
                continue;
            }
            // Interrupt and isochronous transfers are not part of the replayed protocol.
            if (p.transferType != usbmon::XFER_CONTROL && p.transferType != usbmon::XFER_BULK) continue;
            RecordedTransfer t;
            t.submitFrame = rec.frame;
            t.endpoint = p.endpoint;
            t.control = p.transferType == usbmon::XFER_CONTROL;
            if (t.control) t.setup = p.setup;
            t.length = p.length;
            if (!t.isIn()) t.out = rec.data;
            // The index is taken before push_back so it names the element just added.
            pending[p.id] = out.transfers.size();
            out.transfers.push_back(std::move(t));
            continue;
        }
        if (auto s = asked.find(p.id); s != asked.end()) {
            // The descriptors' answers give the device's identifiers.
            const UsbSetup& setup = s->second;
            if (p.type == usbmon::EVENT_COMPLETE && p.status == 0 && setup[1] == GET_DESCRIPTOR) {
                const uint8_t type = static_cast<uint8_t>(setupValue(setup) >> 8);
                // A device descriptor answer shorter than 18 bytes is not kept, so vendorId() and
                // productId() stay nullopt.
                if (type == DESC_DEVICE && rec.data.size() >= DEVICE_DESCRIPTOR_SIZE)
                    out.deviceDescriptor = rec.data;
                else if (type == DESC_CONFIGURATION && rec.data.size() > out.configuration.size())
                    out.configuration = rec.data;
            }
            // Erasing the entry keeps a later URB with the same id from being taken for this
            // request.
            asked.erase(s);
            continue;
        }
        auto it = pending.find(p.id);
        // Completions whose submit is not in the capture, such as those of transfers begun before
        // recording started, are dropped.
        if (it == pending.end()) continue;
        RecordedTransfer& t = out.transfers[it->second];
        pending.erase(it);
        t.completeFrame = rec.frame;
        if (p.type == usbmon::EVENT_ERROR) {
            // Refused by the host before it reached the device.
            t.completeFrame = 0;
            continue;
        }
        t.status = p.status;
        t.moved = p.length;
        if (t.isIn()) t.in = rec.data;
    }
    // What never completed in the capture (cut short, or refused by the
    // host) is left out: its answer is not known.
    const size_t before = out.transfers.size();
    std::erase_if(out.transfers, [](const RecordedTransfer& t) { return t.completeFrame == 0; });
    out.unanswered = before - out.transfers.size();
    // Numbering comes after the unanswered transfers are removed, so numbers count only the
    // transfers the replay expects.
    for (size_t i = 0; i < out.transfers.size(); ++i) out.transfers[i].number = i + 1;
    return out;
}

Replay::Replay(Recording recording, std::function<void(const std::string&)> report)
    : d_recording(std::move(recording)), d_report(std::move(report)) {}

size_t Replay::replayed() const {
    std::lock_guard lock(d_mutex);
    // d_next is both the count of transfers answered as recorded and the index of the next one
    // expected.
    return d_next;
}

bool Replay::diverged() const {
    std::lock_guard lock(d_mutex);
    return d_diverged;
}

// Called only from answer with d_mutex held. Setting d_diverged first means the report fires once:
// later calls stall at the d_diverged check without reaching here.
UsbStatus Replay::refuse(const std::string& why) {
    d_diverged = true;
    if (d_report) d_report(why + "; answered as stalled");
    return UsbStatus::stall;
}

UsbStatus Replay::answer(uint8_t endpoint, const UsbSetup& setup, std::span<uint8_t> data, size_t& transferred) {
    std::lock_guard lock(d_mutex);
    transferred = 0;
    if (d_diverged) return UsbStatus::stall;
    const bool control = (endpoint & ENDPOINT_NUMBER_MASK) == 0;
    // For control the direction comes from bmRequestType; for bulk it comes from the endpoint's
    // direction bit.
    const bool in = control ? setupIn(setup) : (endpoint & ENDPOINT_DIR_IN) != 0;
    // The host's request is described with the whole buffer size as its length and, for OUT, as
    // its data.
    const std::string asked = describeRequest(endpoint, setup, in, data, data.size());
    const auto& transfers = d_recording.transfers;
    if (d_next >= transfers.size())
        return refuse("transfer " + std::to_string(d_next + 1) + " comes after the recording's last (" +
                      std::to_string(transfers.size()) + "): asked " + asked);

    const RecordedTransfer& t = transfers[d_next];
    const std::string recorded = describeRequest(t.endpoint, t.setup, t.isIn(), t.out, t.length);
    // Outgoing data is compared as far as the capture holds it.
    const bool sameOut = in || (t.out.size() <= data.size() && t.length == data.size() &&
                                std::equal(t.out.begin(), t.out.end(), data.begin()));
    const bool same = t.control == control && t.isIn() == in && t.length == data.size() &&
                      (control ? t.setup == setup : t.endpoint == endpoint) && sameOut;
    if (!same)
        return refuse("transfer " + std::to_string(t.number) + " (capture frames " +
                      std::to_string(t.submitFrame) + " and " + std::to_string(t.completeFrame) +
                      ") differs from the recording: recorded " + recorded + ", asked " + asked);
    // The index advances before the status check, so a transfer recorded as failed still counts as
    // replayed.
    ++d_next;
    const UsbStatus status = statusOfRecorded(t.status);
    // A recorded failure is returned with transferred left at 0.
    if (status != UsbStatus::ok) return status;
    if (in) {
        // The copy is the least of the recorded count, the captured bytes and the host's buffer:
        // moved 64, 32 captured and a 64-byte buffer give 32 bytes.
        const size_t n = std::min({static_cast<size_t>(t.moved), t.in.size(), data.size()});
        std::copy_n(t.in.begin(), n, data.begin());
        transferred = n;
    } else {
        transferred = std::min(static_cast<size_t>(t.moved), data.size());
    }
    return UsbStatus::ok;
}

std::string Replay::summary() const {
    std::lock_guard lock(d_mutex);
    const size_t total = d_recording.transfers.size();
    std::string text = "replayed " + std::to_string(d_next) + " of " + std::to_string(total) + " recorded transfers";
    if (d_diverged) return text + "; then a request differed from the recording";
    // Without divergence, a shortfall is named by the first transfer still expected.
    if (d_next < total) {
        const RecordedTransfer& t = d_recording.transfers[d_next];
        text += "; the first not asked for: transfer " + std::to_string(t.number) + " (" +
                describeRequest(t.endpoint, t.setup, t.isIn(), t.out, t.length) + ")";
    }
    return text;
}

}  // namespace sim
