// What the system does before and after a Windows program's entry: bring up
// the USB driver, call WinMain, and shut the form library down.
#include "platform/vcl/vcl.h"
#include "platform/win32/device.h"
#include "platform/win32/winuser.h"
#include "platform/windrvr/system.h"

namespace {

// On Windows the system is up before any of the program's objects exist and
// outlives them; g_usb closes the device from its destructor, after main.
// Constructed ahead of every ordinary static object, this brings the Win32
// layer (and with it the driver table) up first, so it is destroyed last.
struct Win32Up {
    Win32Up() { win32::openHandleCount(); }
};
__attribute__((init_priority(101))) Win32Up s_win32Up;

}  // namespace

int main() {
    windrvr::installSystemDriver();
    char commandLine[] = "";
    const int exitCode = WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL);
    Application->Finalize();
    return exitCode;
}
