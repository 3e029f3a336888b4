// The device model's requests with any setup packet, length, endpoint and
// time limit: standard and vendor requests, bulk reads, halts. No answer
// may go past the host's buffer or count bytes for a failed transfer, and
// the logs keep no more than asked.
#include <vector>

#include "simulator/scope.h"
#include "tests/fuzz/targets.h"

namespace fuzz {

int scopeControl(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t setup = in.byte();
    const size_t logLimit = setup >> 1 & 3;
    sim::Scope scope(setup & 1 ? 0x0011 : 0x0001, logLimit);
    sim::Faults faults;
    faults.refuseD0 = (setup & 8) != 0;
    if (setup & 0x10) faults.corruptAddress = in.le16() % 8192;
    if (setup & 0x20) faults.unplugAfter = in.byte();
    scope.setFaults(faults);

    for (int n = 0; n < 256 && !in.empty(); ++n) {
        const uint8_t op = in.byte();
        size_t moved = 99;
        usb::UsbStatus status;
        std::vector<uint8_t> buffer;
        switch (op % 4) {
        case 0:
        case 1: {
            usb::UsbSetup packet{};
            const auto bytes = in.take(packet.size());
            std::copy(bytes.begin(), bytes.end(), packet.begin());
            // wLength is the buffer's length, as every caller makes it
            buffer.resize(usb::setupLength(packet));
            if (!usb::setupIn(packet)) {
                const auto out = in.take(buffer.size());
                std::copy(out.begin(), out.end(), buffer.begin());
            }
            status = scope.control(packet, buffer, in.byte(), moved);
            break;
        }
        case 2:
            buffer.resize(in.le16() % 4096);
            status = scope.bulkIn(in.byte(), buffer, in.byte(), moved);
            break;
        default:
            moved = 0;
            if (op & 0x80) {
                scope.haltBulkEndpoint();
                status = usb::UsbStatus::ok;
            } else {
                status = scope.clearHalt(in.byte());
            }
            break;
        }
        if (moved > buffer.size()) broken("an answer longer than the host's buffer");
        if (status != usb::UsbStatus::ok && moved != 0) broken("a failed transfer moved bytes");
    }
    if (scope.transfers().size() > logLimit || scope.portLog().size() > logLimit)
        broken("the logs keep more than asked");
    return 0;
}

}  // namespace fuzz
