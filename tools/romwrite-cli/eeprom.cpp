/*
 * Carries out the EEPROM reads and writes by building one request per block or byte and handing
 * the whole list to `USB::queueEeprom`. Per-request callbacks copy read data into place or count
 * acknowledged writes. The outcome's `done` index then names the block or address where the queue
 * stopped. The constructor installs a transfer observer that captures `this`, and the destructor
 * clears it, so no transfer reaches the observer after the Eeprom is gone.
 */
#include "tools/romwrite-cli/eeprom.h"

#include <array>
#include <span>

#include "tools/common/firmware_image.h"

namespace cli {
namespace {

constexpr int32_t TIMEOUT = 500;
constexpr int32_t BLOCK = EEPROM_READ_SIZE;

std::string transferLine(const windrvr::TransferEvent& e) {
    std::string what;
    // Pipe 0 is the control endpoint: the line shows the setup packet's request-type and request
    // bytes with its value and index; any other pipe is a bulk transfer.
    if (e.pipe == 0)
        what = format("control %02X %02X value 0x%04X index 0x%04X length %u", e.setup[0], e.setup[1],
                      usb::setupValue(e.setup), usb::setupIndex(e.setup), e.count);
    else
        what = format("bulk %s 0x%02X length %u", e.in ? "IN" : "OUT", e.pipe, e.count);
    // The duration's count is divided by 1000 to print milliseconds with three decimals.
    return format("transfer: %s: %s, %u bytes, %.3f ms", what.c_str(), usb::usbStatusName(e.status),
                  e.moved, static_cast<double>(e.took.count()) / 1000.0);
}

}  // namespace

Eeprom::Eeprom(Context& context) : d_context(context) {
    d_context.observeTransfers([this](const windrvr::TransferEvent& e) {
        Output& out = d_context.output();
        if (out.verbose() >= 2) out.detail(transferLine(e));  // made only when shown
    });
}

Eeprom::~Eeprom() { d_context.observeTransfers(nullptr); }

bool Eeprom::open() { return d_usb.open(_HW2, 1); }

std::optional<Eeprom::ReadFailure> Eeprom::read(int32_t first, int32_t end,
                                                std::vector<uint8_t>& contents) {
    std::vector<int32_t> starts;
    // Blocks step by BLOCK from `first`; a block that would pass the EEPROM's end starts earlier
    // instead: with 64-byte blocks and 8192 bytes, a block at 8170 is read from 8128.
    for (int32_t at = first; at < end; at += BLOCK)
        starts.push_back(at + BLOCK > EEPROM_BYTES ? EEPROM_BYTES - BLOCK : at);
    // Zeroed, so that nothing but the device's answer is ever taken.
    std::vector<std::array<uint8_t, BLOCK>> blocks(starts.size(), std::array<uint8_t, BLOCK>{});
    std::vector<EepromRequest> requests;
    requests.reserve(starts.size());
    for (size_t i = 0; i < starts.size(); ++i)
        requests.push_back({EepromRequest::read, static_cast<uint16_t>(starts[i]), blocks[i]});
    windrvr::QueueCallbacks callbacks;
    // `contents` must hold at least `end` bytes: a block moved back also copies the bytes below
    // `first` that it covers, and only the `end` bound is checked.
    callbacks.result = [&](size_t i, const windrvr::ControlResult& r) {
        if (!r.succeeded(BLOCK)) return;
        d_context.output().detail(format("read the block at 0x%04X", starts[i]));
        for (int32_t j = 0; j < BLOCK && starts[i] + j < end; ++j)
            contents[static_cast<size_t>(starts[i] + j)] = blocks[i][static_cast<size_t>(j)];
    };
    const windrvr::QueueOutcome outcome = d_usb.queueEeprom(requests, callbacks, TIMEOUT);
    // `outcome.done` counts the requests finished before the queue stopped, so it indexes the
    // block that failed.
    if (outcome.complete(requests.size())) return std::nullopt;
    const int32_t at = starts[outcome.done];
    // A read that brings fewer bytes than asked is a failed read.
    if (outcome.failure && outcome.failure->fate == windrvr::ControlResult::answered &&
        outcome.failure->status == usb::UsbStatus::ok && !outcome.failure->late)
        return ReadFailure{at, format("the device answered %u of %d bytes", outcome.failure->moved, BLOCK)};
    return ReadFailure{at, "the device did not answer"};
}

Eeprom::Writes Eeprom::write(const uint8_t* image, const std::vector<uint16_t>& addresses,
                             Progress& progress) {
    Writes w;
    // The request's data is a span of bytes to send; these are only read.
    std::vector<uint8_t> bytes(addresses.size());
    std::vector<EepromRequest> requests;
    requests.reserve(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        bytes[i] = image[addresses[i]];
        requests.push_back({EepromRequest::write, addresses[i], std::span<uint8_t>(&bytes[i], 1)});
    }
    windrvr::QueueCallbacks callbacks;
    callbacks.stop = [this] { return d_context.interrupted(); };
    bool broken = false;  // a write has failed: what follows it is not progress
    callbacks.result = [&](size_t, const windrvr::ControlResult& r) {
        // In request order, so the prefix before the first failure.
        broken = broken || !r.succeeded(1);
        // `progress` sees the running count 1, 2, 3… of acknowledged writes, up to the first
        // failure.
        if (!broken) progress.step(++w.written);
    };
    // An empty list returns `written` 0 and `stop` none without touching the device.
    if (addresses.empty()) return w;
    const windrvr::QueueOutcome outcome = d_usb.queueEeprom(requests, callbacks, TIMEOUT);
    if (outcome.complete(requests.size())) return w;
    // For addresses {5, 6, 7} failing at the second write: `done` is 1, `at` is 6 and `written` is
    // 1.
    w.at = addresses[outcome.done];
    // With no failure recorded, the queue ended early only because the `stop` callback saw an
    // interrupt.
    w.stop = outcome.failure ? Writes::failed : Writes::interrupted;
    w.acknowledgedAfter = static_cast<int32_t>(outcome.acknowledgedAfter);
    w.unknownAfter = static_cast<int32_t>(outcome.unknownAfter);
    return w;
}

}  // namespace cli
