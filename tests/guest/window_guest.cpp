// The window program in the guest: through its entry with real widgets on
// the offscreen platform, the dialogs scripted as in the window tests, over
// the driver as the program installs it, so that the oscilloscope is met
// through libusb and the kernel. Usage: romwrite-window-guest IMAGE
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "platform/win32/winuser.h"
#include "tests/support/dialog_script.h"
#include "tests/support/main_window_run.h"
#include "tools/common/bus_notice.h"
#include "tools/romwrite/UnitMainForm.h"

namespace {

std::string g_image;

void click(TControl* control) { QTest::mouseClick(control->widget(), Qt::LeftButton); }

TEST(WindowInGuest, UpdatesTheOscilloscopeAndEnds) {
    Application->Initialize();
    installSystemDriverFor("romwrite");
    test::DialogScript dialogs;
    dialogs.fileAnswers = {g_image};
    const test::MainWindowRun run =
        test::runMainWindow({[] { click(FormMain->Button1); }, [] { click(FormMain->Button2); }});
    EXPECT_EQ(run.exitCode, 0);

    for (const test::Dialog& d : dialogs.shown) std::cout << "shown: " << d << "\n";
    const std::string label = FormMain->Label1->Caption.get().str();
    std::cout << "label: " << label << "\n";
    EXPECT_EQ(label, "Update Completed");
    EXPECT_TRUE(run.endedByItself);
    EXPECT_EQ(run.stepsRun, 2u);
    EXPECT_TRUE(dialogs.shownOf(test::Dialog::messageBox).empty());
    Application->Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: romwrite-window-guest IMAGE\n");
        return 64;
    }
    g_image = argv[1];
    return RUN_ALL_TESTS();
}
