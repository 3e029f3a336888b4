// Requests to the driver stand-in as a program could make them, with any
// code, any declared size and any record bytes, over a simulated
// oscilloscope (scan, register and transfer all reachable). A transfer
// record names its buffer by address; so that a record cannot point the
// stand-in at arbitrary memory, the address it carries is taken as an
// offset into a data area of the input's own and rewritten to that place
// before the request is made (no place: the address is null). The area is
// then checked: the stand-in may have written only inside the window the
// record gave it.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/windrvr/abi.h"
#include "platform/windrvr/bus_sim.h"
#include "platform/windrvr/windrvr.h"
#include "tests/fuzz/targets.h"

namespace fuzz {
namespace {

struct Known {
    uint32_t code;
    size_t size;
};
constexpr Known KNOWN[] = {
    {IOCTL_WD_VERSION, wd_version::SIZE},
    {IOCTL_WD_USB_SCAN_DEVICES, wd_scan::SIZE},
    {IOCTL_WD_USB_REGISTER, wd_register::SIZE},
    {IOCTL_WD_USB_UNREGISTER, wd_register::SIZE},
    {IOCTL_WD_USB_RESET_DEVICE, wd_reset::SIZE},
    {IOCTL_WD_USB_TRANSFER, wd_transfer::SIZE},
};
constexpr size_t MAX_RECORD = 4096;
constexpr size_t MAX_AREA = 1 << 16;

// The window [offset, offset + count) of the area, when the record's
// address (as an offset) and count fit inside it.
bool window(const uint8_t* record, size_t area, size_t& offset, size_t& count) {
    const uint64_t at = reinterpret_cast<uintptr_t>(loadBufferAddress(record));
    count = loadLe32(record + wd_transfer::BYTE_COUNT);
    if (at > area || count > area - at) return false;
    offset = static_cast<size_t>(at);
    return true;
}

}  // namespace

int driverIoControl(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t setup = in.byte();
    auto scope = std::make_shared<sim::Scope>(setup & 1 ? 0x0011 : 0x0001, 4);
    sim::Faults faults;
    if (setup & 2) faults.unplugAfter = in.byte();
    if (setup & 4) faults.failTransfer = in.byte();
    if (setup & 8) faults.refuseD0 = true;
    scope->setFaults(faults);
    windrvr::Driver driver({std::make_shared<windrvr::SimBus>(std::vector{scope})});

    // Exactly as large as the input says: a byte beyond it is a sanitizer report.
    const size_t areaSize = in.le16() % (MAX_AREA + 1);
    std::unique_ptr<uint8_t[]> area(new uint8_t[areaSize + 1]);  // +1: never a null area
    const auto areaBytes = in.take(areaSize);
    std::memset(area.get(), 0xA5, areaSize);
    if (!areaBytes.empty()) std::memcpy(area.get(), areaBytes.data(), areaBytes.size());
    std::vector<uint8_t> before(areaSize);

    for (int n = 0; n < 64 && !in.empty(); ++n) {
        const uint8_t how = in.byte();
        const Known& known = KNOWN[how % std::size(KNOWN)];
        const uint32_t code = how & 0x80 ? in.le32() : known.code;
        const size_t recordSize = how & 0x40 ? in.le16() % (MAX_RECORD + 1) : known.size;
        std::unique_ptr<uint8_t[]> record(new uint8_t[recordSize ? recordSize : 1]);
        std::memset(record.get(), 0, recordSize);
        const auto bytes = in.take(recordSize);
        if (!bytes.empty()) std::memcpy(record.get(), bytes.data(), bytes.size());

        size_t offset = 0, count = 0;
        bool inArea = false;
        if (code == IOCTL_WD_USB_TRANSFER && recordSize >= wd_transfer::SIZE) {
            inArea = window(record.get(), areaSize, offset, count);
            storeBufferAddress(record.get(), inArea ? area.get() + offset : nullptr);
        }
        std::copy_n(area.get(), areaSize, before.begin());
        DWORD returned = 0xDEADBEEF;
        void* const passed = how & 0x20 ? nullptr : record.get();
        driver.ioControl(code, passed, static_cast<DWORD>(recordSize), passed,
                         static_cast<DWORD>(recordSize), &returned);
        for (size_t i = 0; i < areaSize; ++i)
            if (area[i] != before[i] && (!inArea || i < offset || i >= offset + count))
                broken("the stand-in wrote outside the buffer the record named");
        if (code == IOCTL_WD_USB_TRANSFER && recordSize == wd_transfer::SIZE && passed) {
            const uint32_t moved = loadLe32(record.get() + wd_transfer::TRANSFERRED);
            if (moved > loadLe32(record.get() + wd_transfer::BYTE_COUNT))
                broken("a transfer answered more bytes than its count");
        }
    }
    return 0;
}

}  // namespace fuzz
