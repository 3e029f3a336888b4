// What a user reads when a bus reports something: the one line per notice,
// and each said once however often the scans repeat it.
#include <gtest/gtest.h>

#include <cstdio>

#include "tools/romwrite/bus_notice.h"

namespace {

using windrvr::BusNotice;
using windrvr::UsbStatus;

// Each notice is given in order as kind, a place string, vendor and product ids (zero when no
// device is involved), status and a detail string; the ids appear as lowercase four-digit hex, as
// in 0da8:0011.
TEST(BusNotice, EachKindReadsAsOneLineWithWhatToDo) {
    const std::pair<BusNotice, const char*> cases[] = {
        {{BusNotice::unreachable, "127.0.0.1:3240", 0, 0, UsbStatus::io, "connection refused"},
         "USB/IP server 127.0.0.1:3240: connection refused"},
        {{BusNotice::cannotOpen, "bus 1 port 4 address 7", 0x0DA8, 0x0001, UsbStatus::access, ""},
         "cannot open the oscilloscope 0da8:0001 at bus 1 port 4 address 7: access denied; install "
         "the udev rule 60-romwrite.rules (see the README), reload the udev rules, then unplug and "
         "replug the oscilloscope"},
        {{BusNotice::cannotOpen, "127.0.0.1:3240 busid 1-1", 0x0DA8, 0x0011, UsbStatus::busy, ""},
         "cannot open the oscilloscope 0da8:0011 at 127.0.0.1:3240 busid 1-1: in use by another "
         "program or client; close the other program (or end the other client's update), then "
         "retry"},
        {{BusNotice::cannotOpen, "bus 2 port 1 address 3", 0x0DA8, 0x0001, UsbStatus::gone, ""},
         "cannot open the oscilloscope 0da8:0001 at bus 2 port 1 address 3: device gone; plug the "
         "oscilloscope in again and retry"},
        {{BusNotice::badSetting, "ROMWRITE_USBIP", 0, 0, UsbStatus::invalid,
          "not a host:port: \"x\"; the USB/IP bus is off"},
         "ROMWRITE_USBIP: not a host:port: \"x\"; the USB/IP bus is off"},
        {{BusNotice::duplicateServer, "127.0.0.1:3240", 0, 0, UsbStatus::io, "127.1:3240"},
         "USB/IP server 127.0.0.1:3240 is the same as 127.1:3240, named before it; it is asked "
         "once"},
    };
    for (const auto& [notice, text] : cases) EXPECT_EQ(busNoticeText(notice), text);
}

TEST(BusNotice, ThePrinterSaysEachNoticeOnceWithTheProgramsName) {
    char* buffer = nullptr;
    size_t size = 0;
    // open_memstream collects whatever the printer writes in a buffer that grows as needed; buffer
    // and size hold the final text only after fclose.
    FILE* stream = open_memstream(&buffer, &size);
    {
        // The inner scope ends the printer before the stream is closed, so it never outlives the
        // stream it writes to.
        BusNoticePrinter printer("romwrite-cli", stream);
        const BusNotice refused{BusNotice::unreachable, "10.0.0.1:3240", 0, 0, UsbStatus::io,
                                "connection refused"};
        printer(refused);
        printer(refused);  // the second scan of the same open
        // Differs from refused only in its place and detail, so it is printed although it follows
        // a repeat.
        printer({BusNotice::unreachable, "10.0.0.2:3240", 0, 0, UsbStatus::io, "no route to host"});
    }
    std::fclose(stream);
    EXPECT_EQ(std::string(buffer, size),
              "romwrite-cli: USB/IP server 10.0.0.1:3240: connection refused\n"
              "romwrite-cli: USB/IP server 10.0.0.2:3240: no route to host\n");
    // The buffer belongs to the caller after fclose and is freed with free.
    std::free(buffer);
}

// A server named twice is worth saying only when asked to say more.
TEST(BusNotice, DetailsArePrintedOnlyWhenVerbose) {
    const BusNotice repeated{BusNotice::duplicateServer, "127.0.0.1:3240", 0, 0, UsbStatus::io,
                             "localhost:3240"};
    // Silent, a repeated server prints nothing at all; verbose, it prints a single line despite
    // being given twice.
    for (const bool verbose : {false, true}) {
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&buffer, &size);
        {
            // The third argument turns on verbose output.
            BusNoticePrinter printer("romwrite-cli", stream, verbose);
            printer(repeated);
            printer(repeated);
        }
        std::fclose(stream);
        EXPECT_EQ(std::string(buffer, size),
                  verbose ? "romwrite-cli: USB/IP server 127.0.0.1:3240 is the same as "
                            "localhost:3240, named before it; it is asked once\n"
                          : "");
        std::free(buffer);
    }
}

}  // namespace
