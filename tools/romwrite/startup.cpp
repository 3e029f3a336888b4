// What the system does before and after a Windows program's entry: bring up
// the USB driver, call WinMain, and shut the form library down.
#include <cstdio>

#include "platform/vcl/vcl.h"
#include "platform/win32/winuser.h"
#include "platform/windrvr/system.h"
#include "tools/romwrite/bus_notice.h"

int main() {
    // The window only says that the oscilloscope could not be opened; the
    // terminal it was started from hears why.
    static BusNoticePrinter notices("romwrite", stderr);
    auto sink = [](const windrvr::BusNotice& n) { notices(n); };
    windrvr::installSystemDriver(windrvr::configFromEnvironment(sink), sink);
    char commandLine[] = "";
    const int exitCode = WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL);
    Application->Finalize();
    return exitCode;
}
