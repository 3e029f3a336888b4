// What the system does before and after a Windows program's entry: bring up
// the USB driver, keep guard over the EEPROM write, call WinMain, and shut
// the form library down.
#include <cstdio>
#include <cstdlib>

#include "platform/posix/standard_streams.h"
#include "platform/vcl/vcl.h"
#include "platform/win32/winuser.h"
#include "tools/common/bus_notice.h"
#include "tools/romwrite/write_guard.h"

namespace {

const char PROGRAM[] = "romwrite";
const char NO_DISPLAY[] =
    "romwrite: no display found; run it in a desktop session, or use romwrite-cli\n";

bool set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

[[noreturn]] void noDisplay() {
    std::fputs(NO_DISPLAY, stderr);
    std::_Exit(1);
}

}  // namespace

int main() {
    // First of all: a closed stdout or stderr must not lend its number to the
    // next file or socket opened, which would then receive the messages.
    if (!posix::openStandardDescriptors()) return 1;
    // A signal that would end the program in the middle of the EEPROM write
    // waits for its end; outside it, it ends the program as before.
    WriteGuard guard;
    // Without a window system there is nothing to show the window on: one
    // line instead of the toolkit's abort. (A display that is named but
    // cannot be reached is caught as the window system comes up.)
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) noDisplay();
    vcl::onNoWindowSystem(noDisplay);
    vcl::setProgramName(PROGRAM);

    // The window only says that the oscilloscope could not be opened; the
    // terminal it was started from hears why.
    const std::shared_ptr<windrvr::Driver> driver = installSystemDriverFor(PROGRAM);
    driver->observeTransfers([&guard](const windrvr::TransferEvent& t) { guard.onTransfer(t); });
    char commandLine[] = "";
    const int exitCode = WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL);
    driver->observeTransfers({});  // the guard goes before the driver
    Application->Finalize();
    return exitCode;
}
