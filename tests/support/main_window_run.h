// The window program's entry run with user steps on its main form, as the
// window tests and the guest's window scenario drive it.
#pragma once

#include <QApplication>

#include <vector>

#include "platform/win32/winuser.h"
#include "tests/support/program_run.h"
#include "tools/romwrite/UnitMainForm.h"

namespace test {

struct MainWindowRun {
    int exitCode = -1;
    bool endedByItself = false;  // false: still running after the last step, then closed
    size_t stepsRun = 0;
};

// WinMain with these steps. Each step waits until the main form is the
// active window, unless `waitForWindow` is false (a program that may never
// show it); a program still running after the last step is closed.
inline MainWindowRun runMainWindow(std::vector<UserSteps::Step> steps, bool waitForWindow = true) {
    UserSteps user(std::move(steps));
    user.terminate = [] { FormMain->Close(); };
    if (waitForWindow) user.ready = [] { return QApplication::activeWindow() == FormMain->widget(); };
    user.start();
    char commandLine[] = "";
    MainWindowRun run;
    run.exitCode = WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL);
    user.stop();
    run.endedByItself = user.endedByItself();
    run.stepsRun = user.stepsRun();
    return run;
}

}  // namespace test
