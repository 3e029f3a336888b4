#include "tools/common/bus_notice.h"

#include <sysexits.h>

#include <cstdlib>
#include <optional>

#include "platform/windrvr/system.h"
#include "tools/common/printable.h"

using windrvr::BusNotice;
using windrvr::UsbStatus;

namespace {

// What the user can do about an oscilloscope that cannot be opened.
const char* remedyFor(UsbStatus status) {
    switch (status) {
    case UsbStatus::access:
        return "install the udev rule 60-romwrite.rules (see the README), "
               "reload the udev rules, then unplug and replug the oscilloscope";
    case UsbStatus::busy:
        return "close the other program (or end the other client's update), then retry";
    case UsbStatus::gone:
        return "plug the oscilloscope in again and retry";
    default:
        return "unplug and replug the oscilloscope, then retry";
    }
}

// Where a peer's words (a bus id, a reason) may stand in it.
std::string noticeWords(const BusNotice& notice) {
    switch (notice.kind) {
    case BusNotice::unreachable:
        return "USB/IP server " + notice.where + ": " + notice.reason;
    case BusNotice::cannotOpen: {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", notice.vendorId, notice.productId);
        return std::string("cannot open the oscilloscope ") + ids + " at " + notice.where + ": " +
               usb::usbStatusText(notice.status) + "; " + remedyFor(notice.status);
    }
    case BusNotice::badSetting:
        return notice.where + ": " + notice.reason;
    case BusNotice::duplicateServer:
        return "USB/IP server " + notice.where + " is the same as " + notice.reason +
               ", named before it; it is asked once";
    case BusNotice::recordingStopped:
        return "the recording " + notice.where + " could not be written (" + notice.reason +
               "): the rest of the run is not in it";
    }
    return "unknown notice from a bus";
}

}  // namespace

std::string busNoticeText(const BusNotice& notice) {
    return printable(noticeWords(notice));
}

bool busNoticeIsDetail(const BusNotice& notice) { return notice.kind == BusNotice::duplicateServer; }

void BusNoticePrinter::operator()(const BusNotice& notice) {
    if (busNoticeIsDetail(notice) && !d_verbose) return;
    const std::string text = busNoticeText(notice);
    std::lock_guard lock(d_mutex);
    if (!d_said.insert(text).second) return;
    std::fprintf(d_stream, "%s: %s\n", d_program.c_str(), text.c_str());
    std::fflush(d_stream);
}

std::shared_ptr<windrvr::Driver> installSystemDriverFor(
    const char* program, bool verbose, const std::optional<std::string>& record,
    const std::optional<std::vector<windrvr::UsbipServer>>& usbipServers) {
    // The printer lives as long as the buses that report to it.
    auto printer = std::make_shared<BusNoticePrinter>(program, stderr, verbose);
    // A setting that cannot be used ends the program before any device is
    // looked at: going on without it could meet the wrong oscilloscope (a
    // real one instead of the simulated one whose file is unusable).
    auto badSetting = std::make_shared<bool>(false);
    const windrvr::NoticeSink sink = [printer, badSetting](const BusNotice& n) {
        *badSetting = *badSetting || n.kind == BusNotice::badSetting;
        (*printer)(n);
    };
    std::optional<windrvr::SystemConfig> config = windrvr::configFromEnvironment(sink, usbipServers);
    if (!config) std::exit(EX_USAGE);
    if (record) {
        config->recordFile = *record;
        config->recordSetting = "--record";
    }
    std::shared_ptr<windrvr::Driver> driver = windrvr::installSystemDriver(*config, sink);
    if (*badSetting) std::exit(EX_USAGE);  // installed, but no device looked at yet
    return driver;
}
