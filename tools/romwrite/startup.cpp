// What the system does before and after a Windows program's entry: bring up
// the USB driver, call WinMain, and shut the form library down.
#include "platform/vcl/vcl.h"
#include "platform/win32/winuser.h"
#include "platform/windrvr/system.h"

int main() {
    windrvr::installSystemDriver();
    char commandLine[] = "";
    const int exitCode = WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL);
    Application->Finalize();
    return exitCode;
}
