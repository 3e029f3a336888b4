#include "tools/romwrite-cli/eeprom.h"

#include <cstring>

#include "kernel/usb_vendor_specific_command.h"
#include "tools/romwrite/firmware_image.h"

namespace cli {
namespace {

constexpr int32_t TIMEOUT = 500;
constexpr int32_t BLOCK = EEPROM_READ_SIZE;
constexpr int32_t EEPROM_BYTES = IMAGE_BUFFER_SIZE;

std::string transferLine(const windrvr::TransferEvent& e) {
    std::string what;
    if (e.pipe == 0)
        what = format("control %02X %02X value 0x%04X index 0x%04X length %u", e.setup[0], e.setup[1],
                      usb::setupValue(e.setup), usb::setupIndex(e.setup), e.count);
    else
        what = format("bulk %s 0x%02X length %u", e.in ? "IN" : "OUT", e.pipe, e.count);
    return format("transfer: %s: %s, %u bytes, %.3f ms", what.c_str(), usb::usbStatusName(e.status),
                  e.moved, static_cast<double>(e.took.count()) / 1000.0);
}

}  // namespace

Eeprom::Eeprom(Context& context) : d_context(context) {
    if (!d_context.observeTransfers) return;
    d_context.observeTransfers([this](const windrvr::TransferEvent& e) {
        d_lastMoved = e.moved;
        d_seen = true;
        Output& out = d_context.output;
        if (out.verbose() >= 2) out.detail(transferLine(e));  // made only when shown
    });
}

Eeprom::~Eeprom() {
    if (d_context.observeTransfers) d_context.observeTransfers(nullptr);
}

bool Eeprom::open() { return d_usb.open(_HW2, 1); }

std::optional<Eeprom::ReadFailure> Eeprom::read(int32_t first, int32_t end,
                                                std::vector<uint8_t>& contents) {
    uint8_t block[BLOCK];
    for (int32_t at = first; at < end; at += BLOCK) {
        const int32_t start = at + BLOCK > EEPROM_BYTES ? EEPROM_BYTES - BLOCK : at;
        std::memset(block, 0, sizeof block);
        d_seen = false;
        const bool ok = d_usb.readEeprom(block, static_cast<uint16_t>(start), TIMEOUT);
        // A read that brings fewer bytes than asked is a failed read,
        // whatever the device layer makes of it.
        if (!ok || !d_seen || d_lastMoved != static_cast<uint32_t>(BLOCK))
            return ReadFailure{start, ok ? format("the device answered %u of %d bytes", d_lastMoved, BLOCK)
                                         : std::string("the device did not answer")};
        d_context.output.detail(format("read the block at 0x%04X", start));
        for (int32_t i = 0; i < BLOCK && start + i < end; ++i)
            contents[static_cast<size_t>(start + i)] = block[i];
    }
    return std::nullopt;
}

Eeprom::Writes Eeprom::write(const uint8_t* image, const std::vector<uint16_t>& addresses,
                             Progress& progress) {
    Writes w;
    for (const uint16_t address : addresses) {
        if (interrupted(d_context)) {
            w.stop = Writes::interrupted;
            w.at = address;
            return w;
        }
        if (!d_usb.writeEeprom(&image[address], address, 1, TIMEOUT)) {
            w.stop = Writes::failed;
            w.at = address;
            return w;
        }
        progress.step(++w.written);
    }
    return w;
}

}  // namespace cli
