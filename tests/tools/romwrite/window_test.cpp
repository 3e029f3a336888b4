// The window program, run through its entry with real widgets on the
// offscreen platform, driven as a user would, against oscilloscopes behind
// the stand-in driver.
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/win32/winuser.h"
#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/no_free_descriptors.h"
#include "tests/support/device_rig.h"
#include "tests/support/main_window_run.h"
#include "tests/support/dialog_script.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/program_run.h"
#include "tests/support/fake_logind.h"
#include "tools/romwrite/UnitMainForm.h"
#include "tools/romwrite/write_guard.h"

namespace {

using test::Dialog;

// The exact start-up text; dialogs are matched against it to tell the reminder from other boxes.
const char* const REMINDER =
    "Please check if you performed tq.exe/tz.exe before.\n"
    "If you use Tarvic 7A or if you upgraded firmware before, you don't have to do tq/tz.";

// ---- what a user does ----

void click(TControl* control) { QTest::mouseClick(control->widget(), Qt::LeftButton); }
// Button1 is "File Open" and Button2 "F/W Update", as WindowAsDesigned checks.
void clickFileOpen() { click(FormMain->Button1); }
void clickUpdate() { click(FormMain->Button2); }
void clickIntoEdit() { click(FormMain->Edit1); }
void typeIntoEdit(const std::string& text) {
    QTest::keyClicks(FormMain->Edit1->widget(), QString::fromStdString(text));
}
void pressEnter() { QTest::keyClick(FormMain->Edit1->widget(), Qt::Key_Return); }
// Tab is sent to whichever widget has focus, so where it lands follows the tab order checked in
// WindowAsDesigned.
void pressTab() { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); }

std::string labelText() { return FormMain->Label1->Caption.get().str(); }
bool labelShown() { return FormMain->Label1->Visible; }
int barPosition() { return FormMain->ProgressBar->Position; }

class Program : public ::testing::Test {
protected:
    // The name is set before Initialize once per suite; it becomes the title of the reminder and
    // of shown() messages.
    static void SetUpTestSuite() {
        vcl::setProgramName("romwrite");  // as the program's start-up names it
        Application->Initialize();
    }

    // Each global the program touched is put back, so the next test starts from a fresh window, a
    // closed device and no file name.
    void TearDown() override {
        // The process ends here in the real program; a test starts it again.
        Application->Shutdown();
        FormMain = nullptr;
        g_usb.close();
        g_fileName = "";
    }

    // Runs the entry with these user steps. A program still running after
    // the last step is closed, and the run says so.
    void run(std::vector<test::UserSteps::Step> steps) {
        // A run must exit with 0. endedByItself tells whether the program quit before the harness
        // closed it, and stepsRun how many steps ran.
        const test::MainWindowRun r = test::runMainWindow(std::move(steps));
        EXPECT_EQ(r.exitCode, 0);
        d_endedByItself = r.endedByItself;
        d_stepsRun = r.stepsRun;
    }

    // An image of `size` bytes: 0xB2 (or `first`) then counting bytes.
    std::string image(size_t size, const std::string& name = "fw.iic", uint8_t first = 0xB2) {
        std::vector<char> bytes(size);
        // For example, with the default first byte, index 0 is 0xB2, index 1 is 10 and index 40 is
        // 283, stored as 27.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i == 0 ? first : i * 7 + 3);
        const std::string path = (d_dir / name).string();
        // Binary mode writes the bytes unchanged.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        return path;
    }

    // The reminder has no owner because it comes before the window; messages and error boxes
    // belong to FormMain.
    Dialog reminder() const { return {Dialog::message, "romwrite", REMINDER, nullptr}; }
    Dialog shown(const char* text) const { return {Dialog::message, "romwrite", text, FormMain}; }
    Dialog errorBox(const char* text) const { return {Dialog::messageBox, "ERROR", text, FormMain}; }

    test::DialogScript dialogs;
    test::DeviceRig rig;
    test::ScratchDir d_dir;
    bool d_endedByItself = false;
    size_t d_stepsRun = 0;
};

// ---- start ----

TEST_F(Program, RemindsBeforeTheWindowShowsThenOpensTheDeviceOnActivation) {
    bool checkedAtReminder = false;
    // The hook runs while each dialog is up. At the reminder the form exists but is not shown, and
    // no D0 has been sent, so the device is opened only once the window appears.
    dialogs.whileShown = [&](const Dialog& d) {
        if (d.text != REMINDER) return;
        checkedAtReminder = true;
        ASSERT_NE(FormMain, nullptr);
        EXPECT_FALSE(FormMain->Showing());
        EXPECT_EQ(rig.commandsD0(), 0);
    };
    run({[&] {
        EXPECT_TRUE(FormMain->Showing());
        // By the first step exactly one D0 has been sent.
        EXPECT_EQ(rig.commandsD0(), 1);
        // opened as version 2 with a one-byte buffer
        EXPECT_EQ(g_usb.d_hwVersion, _HW2);
        EXPECT_EQ(g_usb.d_regLenA, 19);
        EXPECT_EQ(g_usb.d_bufferSize, 1);
        EXPECT_NE(g_usb.p_buffer, nullptr);
        EXPECT_EQ(QApplication::focusWidget(), FormMain->Button1->widget());
    }});
    EXPECT_TRUE(checkedAtReminder);
    EXPECT_EQ(dialogs.shown, std::vector<Dialog>{reminder()});
    EXPECT_EQ(d_stepsRun, 1u);
    // The window stayed open until the harness closed it after its one step.
    EXPECT_FALSE(d_endedByItself);
}

TEST_F(Program, WindowAsDesigned) {
    run({[] {
        QWidget* w = FormMain->widget();
        EXPECT_EQ(w->windowTitle(), "DSO F/W Update Utility");
        EXPECT_EQ(w->size(), QSize(345, 106));
        // Equal minimum and maximum sizes keep the window from being resized.
        EXPECT_EQ(w->minimumSize(), w->maximumSize());
        EXPECT_FALSE(w->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
        EXPECT_EQ(QFontInfo(w->font()).pixelSize(), 11);
        // At 543, 695 on a screen that holds it there.
        ASSERT_GE(w->screen()->availableGeometry().height(), 1000) << "the test's screen is too small";
        EXPECT_EQ(w->frameGeometry().topLeft(), QPoint(543, 695));
        EXPECT_EQ(FormMain->Left, 543);
        EXPECT_EQ(FormMain->Top, 695);

        const std::tuple<TControl*, QRect, const char*> controls[] = {
            {FormMain->ProgressBar, {16, 8, 313, 17}, ""},
            {FormMain->Button1, {16, 32, 75, 25}, "File Open"},
            {FormMain->Button2, {104, 32, 75, 25}, "F/W Update"},
            {FormMain->Edit1, {8, 72, 329, 21}, ""},
        };
        for (const auto& [control, bounds, text] : controls) {
            EXPECT_EQ(control->widget()->geometry(), bounds) << control->Name.c_str();
            // Only the buttons have their text checked; the empty strings of the bar and edit box
            // go unused.
            if (auto* b = qobject_cast<QPushButton*>(control->widget())) {
                EXPECT_EQ(b->text(), text);
            }
        }
        EXPECT_EQ(FormMain->Edit1->Text, "");
        EXPECT_FALSE(labelShown());
        // The label is hidden but already holds the 0% text that the update repaints.
        EXPECT_EQ(labelText(), "  0% Completed");
        EXPECT_EQ(FormMain->Label1->widget()->pos(), QPoint(232, 29));
        EXPECT_EQ(barPosition(), 0);
        EXPECT_EQ(FormMain->ProgressBar->Min, 0);
        EXPECT_EQ(FormMain->ProgressBar->Max, 100);
        // The bar's own text is off; the label shows the percentage.
        EXPECT_FALSE(static_cast<QProgressBar*>(FormMain->ProgressBar->widget())->isTextVisible());
        EXPECT_EQ(FormMain->OpenDialog1->DefaultExt, "iic");
        EXPECT_EQ(FormMain->OpenDialog1->FileName, "*.iic");
        EXPECT_EQ(FormMain->OpenDialog1->InitialDir, ".");
        // Tab order: File Open, the edit box, F/W Update.
        pressTab();
        EXPECT_EQ(QApplication::focusWidget(), FormMain->Edit1->widget());
        pressTab();
        EXPECT_EQ(QApplication::focusWidget(), FormMain->Button2->widget());
        pressTab();
        EXPECT_EQ(QApplication::focusWidget(), FormMain->Button1->widget());
    }});
}

TEST(ProgramWithoutDevice, SaysSoAndEnds) {
    vcl::setProgramName("romwrite");
    Application->Initialize();
    test::DialogScript dialogs;
    // With no scope and no fixture, this test does its own Initialize and Shutdown.
    test::DeviceRig none(0);  // the driver is there, no oscilloscope
    const test::MainWindowRun run = test::runMainWindow({[] {}}, false);
    EXPECT_EQ(run.exitCode, 0);
    // The program ended before its first step ran, after the reminder and the error box.
    EXPECT_EQ(run.stepsRun, 0u);
    EXPECT_TRUE(run.endedByItself);
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1], (Dialog{Dialog::messageBox, "ERROR", "USB initialize Failed\n", FormMain}));
    Application->Shutdown();
    g_usb.close();
}

// ---- picking a file ----

struct Extension {
    const char* name;
    bool accepted;
};

class PickedExtension : public Program, public ::testing::WithParamInterface<Extension> {};

// The path is stored and shown whatever its extension. An accepted name adds no dialog and the
// program stays open; a rejected one shows the message and the program ends.
TEST_P(PickedExtension, OnlyLowerOrUpperIicIsAccepted) {
    const std::string path = image(4000, GetParam().name);
    dialogs.fileAnswers = {path};
    run({clickFileOpen});
    EXPECT_EQ(g_fileName, AnsiString(path));
    EXPECT_EQ(FormMain->Edit1->Text, AnsiString(path));
    EXPECT_TRUE(rig.eepromWrites().empty());
    if (GetParam().accepted) {
        EXPECT_EQ(dialogs.shown.size(), 2u);  // reminder, file dialog
        EXPECT_FALSE(d_endedByItself);
    } else {
        EXPECT_EQ(dialogs.shown.back(), shown("Error! file extension name is not iic"));
        EXPECT_TRUE(d_endedByItself);
    }
}

// "fw.Iic" is refused: only all-lower or all-upper "iic" passes.
INSTANTIATE_TEST_SUITE_P(Names, PickedExtension,
                         ::testing::Values(Extension{"fw.iic", true}, Extension{"FW.IIC", true},
                                           Extension{"fw.Iic", false}, Extension{"fw.bin", false},
                                           Extension{"fw", false}));

TEST_F(Program, CancelEmptiesTheNameButTheBoxKeepsItsText) {
    const std::string path = image(4000);
    // The second file dialog is cancelled: the stored name is emptied while the box keeps the
    // first path, so Update, clicking into the box and Enter then write nothing.
    dialogs.fileAnswers = {path, std::nullopt};
    run({clickFileOpen, clickFileOpen, [] {
             EXPECT_EQ(g_fileName, "");
             EXPECT_FALSE(labelShown());
         },
         clickUpdate, clickIntoEdit, pressEnter});
    EXPECT_EQ(FormMain->Edit1->Text, AnsiString(path));
    EXPECT_TRUE(rig.eepromWrites().empty());
    ASSERT_EQ(dialogs.fileRequests.size(), 2u);
    EXPECT_EQ(dialogs.fileRequests[0].owner, FormMain);
}

// The name comes back with the dialog, not with the box's text, which the
// same name leaves as it is.
TEST_F(Program, PickingTheSameFileAgainAfterACancelStillUpdates) {
    const std::string path = image(4000);
    // The third dialog returns the same path again, which stores it again even though the box's
    // text does not change.
    dialogs.fileAnswers = {path, std::nullopt, path};
    run({clickFileOpen, clickFileOpen, clickFileOpen, [&] { EXPECT_EQ(g_fileName, AnsiString(path)); },
         clickUpdate});
    // 7168 writes is a full update.
    EXPECT_EQ(rig.eepromWrites().size(), 7168u);
    EXPECT_EQ(labelText(), "Update Completed");
    EXPECT_TRUE(d_endedByItself);
}

// With no name stored, none of these actions writes or shows anything beyond the reminder.
TEST_F(Program, WithNoNameUpdateEnterAndFocusDoNothing) {
    run({clickUpdate, clickIntoEdit, pressEnter, pressTab, pressTab});
    EXPECT_TRUE(rig.eepromWrites().empty());
    EXPECT_EQ(dialogs.shown, std::vector<Dialog>{reminder()});
    EXPECT_FALSE(d_endedByItself);
}

// ---- starting the update ----

struct Start {
    const char* how;
    std::function<void()> act;
};

class StartedBy : public Program, public ::testing::WithParamInterface<Start> {};

// With a name stored, clicking into the box or tabbing into it starts the update just as the
// button does; a 5000-byte image still gives 7168 writes.
TEST_P(StartedBy, APickedFileIsWrittenAndTheProgramEnds) {
    dialogs.fileAnswers = {image(5000)};
    run({clickFileOpen, [] { GetParam().act(); }});
    EXPECT_EQ(rig.eepromWrites().size(), 7168u) << GetParam().how;
    EXPECT_EQ(labelText(), "Update Completed");
    EXPECT_TRUE(d_endedByItself);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StartedBy,
    ::testing::Values(Start{"button", clickUpdate}, Start{"click into the box", clickIntoEdit},
                      Start{"tab into the box", pressTab}),
    [](const auto& info) {
        // Characters other than letters and digits become '_', as gtest requires in parameter
        // names: "click into the box" becomes "click_into_the_box".
        std::string n = info.param.how;
        for (char& c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// Enter: entering the box starts the update already once a name is stored,
// so Enter is seen with a name typed into the box.
TEST_F(Program, ATypedNameIsUsedWithoutExtensionTest) {
    const std::string path = image(4000, "typed.bin");
    // Nothing is stored before typing, so entering the box starts nothing and Enter uses the typed
    // text.
    run({clickIntoEdit, [&] { typeIntoEdit(path); }, pressEnter});
    // A ".bin" name typed into the box is taken as it is; only the file dialog's pick is checked
    // for its extension.
    EXPECT_EQ(g_fileName, AnsiString(path));
    EXPECT_EQ(rig.eepromWrites().size(), 7168u);
    EXPECT_TRUE(d_endedByItself);
}

// ---- the file checks, each seen through the window ----

struct FileCase {
    const char* what;
    std::function<std::string(Program&, const std::filesystem::path& dir)> make;
    const char* message;
};

class FileChecks : public Program, public ::testing::WithParamInterface<FileCase> {
public:
    // The case lambdas receive a Program&; this public wrapper lets them, after a cast, reach the
    // protected image().
    std::string makeImage(size_t size, uint8_t first = 0xB2) { return image(size, "fw.iic", first); }
};

TEST_P(FileChecks, ShowsItsMessageKeepsTheWindowAndOpensTheDeviceAgain) {
    const std::string path = GetParam().make(*this, d_dir.path());
    // This case relies on a sysfs file that may not exist, and is skipped then.
    if (std::string(GetParam().what) == "size_differs" && !std::filesystem::exists(path))
        GTEST_SKIP() << path << " not on this machine";
    run({clickIntoEdit, [&] { typeIntoEdit(path); }, [&] {
             const int opens = rig.commandsD0();
             if (std::string(GetParam().what) == "unreadable") {
                 // Descriptors are exhausted only around this Enter, so opening the image fails;
                 // the guard ends before the check below.
                 test::NoFreeDescriptors noneLeft;  // no descriptor to open the file with
                 pressEnter();
             } else {
                 pressEnter();
             }
             // Closing the message activated the window again.
             EXPECT_EQ(rig.commandsD0(), opens + 1);
         }});
    // One message and no error box; the program goes on running.
    EXPECT_EQ(dialogs.shown, (std::vector<Dialog>{reminder(), shown(GetParam().message)}));
    EXPECT_TRUE(rig.eepromWrites().empty());
    EXPECT_FALSE(labelShown());
    EXPECT_FALSE(d_endedByItself);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileChecks,
    ::testing::Values(
        FileCase{"missing", [](Program&, const auto& dir) { return (dir / "none.iic").string(); },
                 "No such a file"},
        FileCase{"directory", [](Program&, const auto& dir) { return dir.string(); }, "No such a file"},
        FileCase{"unreadable", [](Program& p, const auto&) {
                     return static_cast<FileChecks&>(p).makeImage(4000);
                 },
                 "Unable to read a file"},
        FileCase{"size_differs", [](Program&, const auto&) {
                     // Attribute files claim a page and give a line.
                     return std::string("/sys/kernel/mm/transparent_hugepage/enabled");
                 },
                 "Different file size when reading"},
        FileCase{"empty", [](Program& p, const auto&) { return static_cast<FileChecks&>(p).makeImage(0); },
                 "File Size Strange?"},
        FileCase{"b3999", [](Program& p, const auto&) { return static_cast<FileChecks&>(p).makeImage(3999); },
                 "File Size Strange?"},
        FileCase{"b8193", [](Program& p, const auto&) { return static_cast<FileChecks&>(p).makeImage(8193); },
                 "File Size Strange?"},
        FileCase{"not_b2", [](Program& p, const auto&) {
                     return static_cast<FileChecks&>(p).makeImage(4000, 0xB3);
                 },
                 "File Corruption"}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- the update ----

TEST_F(Program, WritesTheFilledImageByteByByte) {
    std::array<uint8_t, sim::EEPROM_SIZE> poison;
    // The whole EEPROM is poisoned so bytes never written can be told from written 0xFF.
    poison.fill(0x5A);
    rig.setEeprom(poison);
    const std::string path = image(4000);
    const std::vector<uint8_t> file = test::readFile(path);
    dialogs.fileAnswers = {path};
    run({clickFileOpen, clickUpdate});

    const auto writes = rig.eepromWrites();
    ASSERT_EQ(writes.size(), 7168u);
    for (uint16_t a = 0; a < 7168; ++a) {
        // On the wire wLength is the one byte sent (the packet announces 64;
        // the driver sends the data stage's real length).
        const std::vector<uint8_t> setup = {0x40, 0xD1, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                                            0x00, 0x00, 0x01, 0x00};
        ASSERT_EQ(writes[a].setup, setup) << a;
        ASSERT_EQ(writes[a].data.size(), 1u) << a;
        ASSERT_EQ(writes[a].timeoutMs, 500u) << a;
    }
    const auto eeprom = rig.eeprom();
    // Addresses 0 to 3999 hold the file, 4000 to 7167 are filled with 0xFF, and 7168 to 8191 keep
    // the poison.
    for (size_t a = 0; a < 4000; ++a) ASSERT_EQ(eeprom[a], file[a]) << a;
    for (size_t a = 4000; a < 7168; ++a) ASSERT_EQ(eeprom[a], 0xFF) << a;
    for (size_t a = 7168; a < 8192; ++a) ASSERT_EQ(eeprom[a], 0x5A) << a;  // never written
    EXPECT_EQ(labelText(), "Update Completed");
    EXPECT_TRUE(labelShown());
    EXPECT_EQ(barPosition(), 100);
    EXPECT_TRUE(d_endedByItself);
    // Success shows no box: only the reminder and the file dialog appear.
    EXPECT_EQ(dialogs.shown.size(), 2u);  // reminder and file dialog only
}

TEST_F(Program, OnlyTheFirst7168BytesOfALongerImageAreWritten) {
    dialogs.fileAnswers = {image(8000)};
    run({clickFileOpen, clickUpdate});
    ASSERT_EQ(rig.eepromWrites().size(), 7168u);
    // The address is rebuilt as low byte | high byte << 8 (<< binds tighter); the last write goes
    // to 7167 even for an 8000-byte file.
    EXPECT_EQ(rig.eepromWrites().back().setup[2] | rig.eepromWrites().back().setup[3] << 8, 7167);
}

TEST_F(Program, LabelThenRepaintThenBarAtEachPercent) {
    struct Seen {
        size_t writes;
        std::string label;
        int bar;
    };
    std::vector<Seen> atRefresh;
    std::vector<Seen> atWrite;  // as each write reaches the device
    // Each write records what the label and bar show as it reaches the device; the listener
    // records the same at each repaint.
    rig.onEepromWrite([&](size_t writes) { atWrite.push_back({writes, labelText(), barPosition()}); });
    auto previous = TForm::setRefreshListener([&](TForm& form) {
        EXPECT_EQ(&form, FormMain);
        atRefresh.push_back({rig.writesAnswered(), labelText(), barPosition()});
    });
    dialogs.fileAnswers = {image(4000)};
    run({clickFileOpen, clickUpdate});
    TForm::setRefreshListener(previous);

    ASSERT_EQ(atWrite.size(), 7168u);
    // The percent is writes * 100 / 7168, rounded down. Write 71 gives 7100 / 7168 = 0, so the
    // label stays untouched.
    for (size_t i = 0; i < 72; ++i) {  // up to the 72nd write the label is untouched
        ASSERT_EQ(atWrite[i].label, "  0% Completed") << i;
        ASSERT_EQ(atWrite[i].bar, 0) << i;
    }
    // One repaint per write from the 72nd on, none before it.
    ASSERT_EQ(atRefresh.size(), 7168u - 71u);
    EXPECT_EQ(atRefresh.front().writes, 72u);
    // Write 717 gives 71700 / 7168 = 10, and write 716 gives 9. The bar at each repaint is still
    // the previous write's value, so write 717 shows 10% with bar 9.
    const std::tuple<size_t, const char*, int> steps[] = {
        // writes, label at the repaint, bar at the repaint (set after it)
        {72, " 01% Completed", 0},    {73, " 01% Completed", 1},
        {716, " 09% Completed", 9},   {717, " 10% Completed", 9},
        {718, " 10% Completed", 10},  {7097, " 99% Completed", 98},
        {7167, " 99% Completed", 99}, {7168, "100% Completed", 99},
    };
    for (const auto& [writes, label, bar] : steps) {
        // The first repaint is write 72, so write n is entry n - 72.
        const Seen& s = atRefresh[writes - 72];
        EXPECT_EQ(s.writes, writes);
        EXPECT_EQ(s.label, label) << writes;
        EXPECT_EQ(s.bar, bar) << writes;
    }
    EXPECT_EQ(labelText(), "Update Completed");
    EXPECT_EQ(barPosition(), 100);
}

struct Failure {
    const char* what;
    bool unplug;
};

class WriteFailure : public Program, public ::testing::WithParamInterface<Failure> {};

TEST_P(WriteFailure, OneBoxNoFurtherWriteAndTheProgramEnds) {
    dialogs.fileAnswers = {image(4000)};
    bool result = true;
    int descriptorsBefore = -1;
    int descriptorsAfter = -2;
    run({clickFileOpen, [&] {
             // Descriptors are counted around the update to show the image file is closed after a
             // failure.
             descriptorsBefore = test::openDescriptors(::getpid());
             // The 3000th transfer from here is the write to address 2999. Unplugging after the
             // one before makes that same transfer the first to find the device gone.
             const long failing = rig.transferCount() + 3000;  // the 3000th byte
             if (GetParam().unplug)
                 rig.unplugAfter(failing - 1);
             else
                 rig.failTransfer(failing);
             // updateFirmware is called directly inside the step so its return value can be
             // checked.
             result = updateFirmware(g_fileName);
             descriptorsAfter = test::openDescriptors(::getpid());
         }});
    EXPECT_FALSE(result);
    EXPECT_EQ(descriptorsAfter, descriptorsBefore) << "image file left open";
    const auto writes = rig.eepromWrites();
    ASSERT_EQ(writes.size(), 3000u);
    EXPECT_FALSE(writes.back().ok);
    EXPECT_EQ(writes.back().setup[2] | writes.back().setup[3] << 8, 2999);
    EXPECT_EQ(dialogs.shownOf(Dialog::messageBox),
              std::vector<Dialog>{errorBox("USB Update Fw Failed\n")});
    EXPECT_NE(labelText(), "Update Completed");
    // 2999 successful writes: 299900 / 7168 = 41.
    EXPECT_EQ(labelText(), " 41% Completed");  // 2999 bytes written
    EXPECT_TRUE(d_endedByItself);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteFailure,
                         ::testing::Values(Failure{"stall", false}, Failure{"unplugged", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- around the write, as the program's start-up keeps guard ----

// The guard's view of the write: from the first D1 request until the last
// address has been written or a write has failed; nothing else counts.
TEST(WriteGuard, TheWriteLastsFromTheFirstEepromWriteToTheLastAddressOrAFailure) {
    // Builds a transfer with the address split into low and high bytes, wLength 1, direction 0xC0
    // for reads, and status ok or stall.
    const auto transfer = [](uint8_t request, uint16_t address, bool ok, bool in = false) {
        windrvr::TransferEvent t{};
        t.setup = {static_cast<uint8_t>(in ? 0xC0 : 0x40), request, static_cast<uint8_t>(address),
                   static_cast<uint8_t>(address >> 8), 0, 0, 1, 0};
        t.in = in;
        t.status = ok ? usb::UsbStatus::ok : usb::UsbStatus::stall;
        return t;
    };
    const struct {
        const char* what;
        std::vector<windrvr::TransferEvent> transfers;
        // Whether the guard reports writing after each transfer in turn.
        std::vector<bool> writingAfter;
    } cases[] = {
        {"opening the device is no write",
         {transfer(0xD0, 0, true), transfer(0xB5, 0, true), transfer(0xC7, 1, true, true)},
         {false, false, false}},
        {"a whole update",
         {transfer(0xD1, 0, true), transfer(0xD1, 1, true), transfer(0xD1, 7166, true),
          transfer(0xD1, 7167, true)},
         {true, true, true, false}},
        {"a refused byte ends it", {transfer(0xD1, 0, true), transfer(0xD1, 1, false)}, {true, false}},
        {"a refused first byte", {transfer(0xD1, 0, false)}, {false}},
        {"an update after one that failed",
         {transfer(0xD1, 0, false), transfer(0xD1, 0, true)},
         {false, true}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh guard, so no state passes between cases.
        WriteGuard guard;
        for (size_t i = 0; i < c.transfers.size(); ++i) {
            guard.onTransfer(c.transfers[i]);
            EXPECT_EQ(guard.writing(), c.writingAfter[i]) << c.what << ", transfer " << i;
        }
    }
}

class GuardedProgram : public Program {
protected:
    void SetUp() override {
        // The guard sees every transfer the rig's driver makes during the run.
        rig.driver().observeTransfers([this](const windrvr::TransferEvent& t) { guard.onTransfer(t); });
    }
    void TearDown() override {
        // The observer is cleared before the base TearDown closes g_usb, so the driver keeps no
        // callback into this fixture.
        rig.driver().observeTransfers({});
        Program::TearDown();
    }
    test::FakeLogind logind;
    WriteGuard guard;
};

TEST_F(GuardedProgram, KeepsTheMachineAwakeWhileTheEepromIsWritten) {
    std::vector<std::pair<size_t, int>> held;  // write, locks held as it reaches the device
    int heldBeforeTheUpdate = -1;
    rig.onEepromWrite([&](size_t writes) {
        // Lock counts at the first, second, middle and last writes, as each write reaches the
        // device.
        if (writes == 1 || writes == 2 || writes == 3584 || writes == 7168)
            held.emplace_back(writes, logind.locksHeld());
    });
    dialogs.fileAnswers = {image(5000)};
    run({clickFileOpen, [&] { heldBeforeTheUpdate = logind.locksHeld(); }, clickUpdate});
    ASSERT_EQ(rig.eepromWrites().size(), 7168u);
    EXPECT_EQ(heldBeforeTheUpdate, 0);
    // Taken once the first byte is written, held to the last.
    EXPECT_EQ(held, (std::vector<std::pair<size_t, int>>{{1, 0}, {2, 1}, {3584, 1}, {7168, 1}}));
    // The lock is released after the update; the test waits for the count to drop to 0.
    EXPECT_TRUE(logind.waitForLocksHeld(0)) << "not released after the update";
    ASSERT_EQ(logind.calls().size(), 1u);
    // Exactly one lock was taken, for sleep, shutdown and idle.
    EXPECT_EQ(logind.calls()[0].what, "sleep:shutdown:idle");
}

TEST_F(GuardedProgram, ReleasesTheLockWhenAWriteFailsBeforeTheBoxIsDismissed) {
    dialogs.fileAnswers = {image(5000)};
    bool releasedAtTheBox = false;
    dialogs.whileShown = [&](const Dialog& d) {
        // By the time the error box is up the lock must already be released.
        if (d.kind == Dialog::messageBox) releasedAtTheBox = logind.waitForLocksHeld(0);
    };
    run({clickFileOpen, [&] {
             // The 100th transfer from here fails, partway through the update.
             rig.failTransfer(rig.transferCount() + 100);
             clickUpdate();
         }});
    EXPECT_EQ(dialogs.shownOf(Dialog::messageBox), std::vector<Dialog>{errorBox("USB Update Fw Failed\n")});
    EXPECT_TRUE(releasedAtTheBox);
    EXPECT_EQ(logind.calls().size(), 1u);
    // The failed write left the guard no longer writing.
    EXPECT_FALSE(guard.writing());
}

}  // namespace
