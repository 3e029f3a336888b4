// The form library layer on Qt's offscreen platform, with real widgets: a
// small form of its own, driven by mouse and keyboard events.
#include <QApplication>
#include <QCloseEvent>
#include <QFontInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/vcl/design.h"
#include "platform/win32/winuser.h"
#include "tests/support/dialog_script.h"
#include "tests/support/program_run.h"

namespace {

// The form's handlers only log to events, so each test compares the order of raised events.
// onButton2 lets a test add work to Button2's click.
class TProbeForm : public TForm {
public:
    TButton* Button1 = nullptr;
    TEdit* Edit1 = nullptr;
    TButton* Button2 = nullptr;
    TProgressBar* Bar = nullptr;
    std::vector<std::string> events;
    std::function<void()> onButton2;

    void FormCreate(TObject*) { events.push_back("create"); }
    void FormActivate(TObject*) { events.push_back("activate"); }
    void Button1Click(TObject*) { events.push_back("click"); }
    void Button2Click(TObject*) {
        events.push_back("click2");
        if (onButton2) onButton2();
    }
    // The text is logged as it is when the change is raised, so each keystroke shows the text so
    // far.
    void Edit1Change(TObject*) { events.push_back("change:" + Edit1->Text.get().str()); }
    void Edit1Enter(TObject*) { events.push_back("enter"); }
    // Key holds the virtual key code the layer hands over, logged as a number.
    void Edit1KeyUp(TObject*, WORD& Key, TShiftState) { events.push_back("key:" + std::to_string(Key)); }

    explicit TProbeForm(TComponent* Owner) : TForm(Owner) {}
};

// CreateForm sets this in each SetUp; the test lambdas capture nothing and reach the form through
// it.
TProbeForm* ProbeForm = nullptr;

}  // namespace

// The layer builds the form from this design: geometry, caption, dialog border, colour, font and
// handlers. It also holds one entry per control with its rectangle, caption or range, a number and
// its events; for the three focusable controls those numbers give the focus order Button1, Edit1,
// Button2.
template <>
const vcl::FormDesign<TProbeForm>& vcl::formDesign<TProbeForm>() {
    using F = TProbeForm;
    static const FormDesign<F> design{
        .name = "ProbeForm", .left = 100, .top = 100, .clientWidth = 200, .clientHeight = 100,
        .caption = "Probe", .borderStyle = bsDialog, .color = clBtnFace,
        .font = {"MS Sans Serif", -11},
        .onCreate = &F::FormCreate, .onActivate = &F::FormActivate,
        .components = {
            // Declared out of tab order on purpose.
            ButtonDesign<F>{&F::Button2, "Button2", {100, 8, 75, 25}, "Two", 2, &F::Button2Click},
            EditDesign<F>{&F::Edit1, "Edit1", {8, 40, 180, 21}, "", 1, &F::Edit1Change,
                          &F::Edit1Enter, &F::Edit1KeyUp},
            ButtonDesign<F>{&F::Button1, "Button1", {8, 8, 75, 25}, "One", 0, &F::Button1Click},
            ProgressBarDesign<F>{&F::Bar, "Bar", {8, 70, 180, 17}, 0, 100, 0, 3},
        },
    };
    return design;
}

namespace {

class FormLayer : public ::testing::Test {
protected:
    // The program name is set before Initialize, since every dialog title below uses it.
    // CreateForm then builds ProbeForm from its design, raising only create.
    void SetUp() override {
        vcl::setProgramName("probe");  // as the program's start-up gives it
        Application->Initialize();
        Application->CreateForm(&ProbeForm);
    }
    // Shutdown ends the application after each test, so the next SetUp starts a fresh one.
    void TearDown() override { Application->Shutdown(); }

    // show waits for the window to become active and then clears the events, so tests see only
    // what follows the show.
    void show() {
        ProbeForm->Show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(ProbeForm->widget()));
        ProbeForm->events.clear();
    }

    test::DialogScript dialogs;
};

TEST_F(FormLayer, BuildsFromItsDesignWithoutRaisingEvents) {
    EXPECT_EQ(ProbeForm->events, std::vector<std::string>{"create"});  // no change while loading
    EXPECT_EQ(ProbeForm->Name, "ProbeForm");
    EXPECT_EQ(ProbeForm->FindComponent("Edit1"), ProbeForm->Edit1);
    QWidget* w = ProbeForm->widget();
    EXPECT_EQ(w->windowTitle(), "Probe");
    EXPECT_EQ(w->size(), QSize(200, 100));
    // Equal minimum and maximum sizes show that the dialog border fixed the size, and neither
    // minimize nor maximize is offered.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());  // bsDialog: fixed
    EXPECT_FALSE(w->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(ProbeForm->Edit1->widget()->geometry(), QRect(8, 40, 180, 21));
    // No such face on this machine: a sans-serif one of 11 pixels instead.
    const QFontInfo font(w->font());
    // The design's font height of -11 gives an 11-pixel font.
    EXPECT_EQ(font.pixelSize(), 11);
    EXPECT_FALSE(font.family().isEmpty());
}

TEST_F(FormLayer, FocusFollowsTabOrderAndEnterFiresOnEachEntry) {
    show();
    // Button1 has focus after showing because it is first in tab order, even though Button2 is
    // declared first.
    EXPECT_EQ(QApplication::focusWidget(), ProbeForm->Button1->widget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), ProbeForm->Edit1->widget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), ProbeForm->Button2->widget());
    // Clicking back into Edit1 is a second entry and raises enter again.
    QTest::mouseClick(ProbeForm->Edit1->widget(), Qt::LeftButton);
    // Tab moves the focus on its press, so its release reaches the control
    // it moved to, as on Windows.
    EXPECT_EQ(ProbeForm->events, (std::vector<std::string>{"enter", "key:9", "enter"}));
}

TEST_F(FormLayer, FocusComingBackWithTheWindowIsNoEntry) {
    show();
    QTest::mouseClick(ProbeForm->Edit1->widget(), Qt::LeftButton);
    ASSERT_EQ(ProbeForm->events, std::vector<std::string>{"enter"});
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ProbeForm->widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(ProbeForm->widget()));
    EXPECT_EQ(QApplication::focusWidget(), ProbeForm->Edit1->widget());
    // Focus returning to Edit1 with its window is not an entry, so events still hold only the
    // enter from the click.
    EXPECT_EQ(ProbeForm->events, std::vector<std::string>{"enter"});
}

TEST_F(FormLayer, ChangeFiresOnTypedAndProgrammaticText) {
    show();
    QTest::mouseClick(ProbeForm->Edit1->widget(), Qt::LeftButton);
    // Each typed letter raises change on its press and a key-up after it, with codes 65 and 66.
    // Assigning Text in code raises change too.
    QTest::keyClicks(ProbeForm->Edit1->widget(), "ab");
    ProbeForm->Edit1->Text = "set";
    EXPECT_EQ(ProbeForm->events,
              (std::vector<std::string>{"enter", "change:a", "key:65", "change:ab", "key:66",
                                        "change:set"}));
}

TEST_F(FormLayer, KeyUpGivesVirtualKeyCodes) {
    show();
    QTest::mouseClick(ProbeForm->Edit1->widget(), Qt::LeftButton);
    ProbeForm->events.clear();
    QWidget* edit = ProbeForm->Edit1->widget();
    // Return and the keypad's Enter both give 13; Escape gives 27, 7 gives 55 and F1 gives 112.
    QTest::keyRelease(edit, Qt::Key_Return);
    QTest::keyRelease(edit, Qt::Key_Enter);  // the keypad's
    QTest::keyRelease(edit, Qt::Key_Escape);
    QTest::keyRelease(edit, Qt::Key_7);
    QTest::keyRelease(edit, Qt::Key_F1);
    // The last argument marks the release as an auto-repeat, and no key event may be logged for
    // it.
    QKeyEvent repeat(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a", true);
    QApplication::sendEvent(edit, &repeat);  // Windows sends no key-up for repeats
    EXPECT_EQ(ProbeForm->events,
              (std::vector<std::string>{"key:13", "key:13", "key:27", "key:55", "key:112"}));
}

TEST_F(FormLayer, ShowMessageReactivatesTheShownFormOnlyAndIsTitledWithTheProgramsName) {
    ShowMessage("hidden");  // before the form is shown: no owner, no activation
    show();
    ShowMessage("shown");
    ASSERT_EQ(MessageBoxA(ProbeForm->Handle, "box", "ERROR", MB_OK), IDOK);
    // show() cleared the events, so the single activate comes after the form was shown.
    EXPECT_EQ(ProbeForm->events, std::vector<std::string>{"activate"});
    // Both messages are titled with the program name, and the box with the caption it was given.
    // Only the dialogs raised after the form was shown have the form as owner.
    EXPECT_EQ(dialogs.shown, (std::vector<test::Dialog>{
                                 {test::Dialog::message, "probe", "hidden", nullptr},
                                 {test::Dialog::message, "probe", "shown", ProbeForm},
                                 {test::Dialog::messageBox, "ERROR", "box", ProbeForm},
                             }));
}

TEST_F(FormLayer, ShowRaisesActivateAndMovesTheWindowInsideTheScreen) {
    // Left and Top start off the screen: to its left and far below it.
    ProbeForm->Left = -50;
    ProbeForm->Top = 5000;
    show();
    const QRect area = ProbeForm->widget()->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(ProbeForm->widget()->frameGeometry()))
        << "frame " << ProbeForm->widget()->frameGeometry().y() << " area " << area.bottom();
    // Left is moved to the available area's left edge, and the property reports where the window
    // went.
    EXPECT_EQ(ProbeForm->Left, area.left());
}

TEST_F(FormLayer, MessageBoxNeedsAWindowOrNoOwnerAndOnlyTheOkStyle) {
    EXPECT_EQ(MessageBoxA(nullptr, "no owner", "ERROR", MB_OK), IDOK);
    int stranger = 0;
    SetLastError(0);
    // A pointer to an int is not a window handle, so the box fails with 0 and sets the last error.
    EXPECT_EQ(MessageBoxA(reinterpret_cast<HWND>(&stranger), "x", "ERROR", MB_OK), 0);
    EXPECT_EQ(GetLastError(), 1400u);
    // A style other than MB_OK fails with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(MessageBoxA(ProbeForm->Handle, "x", "ERROR", 0x4 /* MB_YESNO */), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Only the box without an owner was shown; the failed calls record no dialog.
    EXPECT_EQ(dialogs.shown.size(), 1u);
}

TEST_F(FormLayer, CloseLetsTheHandlerFinishThenRunReturns) {
    // The steps run one at a time while Run's loop is going. The second step would log still
    // running if the loop outlived the first.
    test::UserSteps user({
        [] { QTest::mouseClick(ProbeForm->Button2->widget(), Qt::LeftButton); },
        [] { ProbeForm->events.push_back("still running"); },
    });
    ProbeForm->onButton2 = [] {
        // Close is called inside the handler, yet the handler carries on: after close is logged
        // before Run returns.
        ProbeForm->Close();
        ProbeForm->events.push_back("after close");
    };
    // terminate gives the steps a way to end Run; the test expects Run to end through the close
    // instead.
    user.terminate = [] { Application->Terminate(); };
    user.start();
    Application->Run();
    user.stop();
    EXPECT_TRUE(user.endedByItself());
    // Only the click step ran, because Run returned before the next one.
    EXPECT_EQ(user.stepsRun(), 1u);
    EXPECT_EQ(ProbeForm->events,
              (std::vector<std::string>{"create", "activate", "click2", "after close"}));
    EXPECT_FALSE(ProbeForm->Showing());
}

TEST_F(FormLayer, ExceptionFromAHandlerIsShownAndTheLoopGoesOn) {
    show();
    // The handler throws the layer's Exception, whose message is shown as an error owned by the
    // form and titled with the program name.
    ProbeForm->onButton2 = [] { throw Exception("went wrong"); };
    QTest::mouseClick(ProbeForm->Button2->widget(), Qt::LeftButton);
    QTest::mouseClick(ProbeForm->Button1->widget(), Qt::LeftButton);
    EXPECT_EQ(dialogs.shown, (std::vector<test::Dialog>{
                                 {test::Dialog::error, "probe", "went wrong", ProbeForm}}));
    // A later click is still handled, so the loop went on after the exception.
    EXPECT_EQ(ProbeForm->events.back(), "click");
}

TEST_F(FormLayer, RefreshShowsEveryChangeBeforeItReturnsAndRendersOnlyAfterOne) {
    show();
    // Counts the paint events reaching the bar without consuming them.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    QWidget* bar = ProbeForm->Bar->widget();
    bar->installEventFilter(&counter);
    int listened = 0;
    // Every Refresh calls the listener, even one with nothing new to show. The previous listener
    // is kept so it can be put back at the end.
    auto previous = TForm::setRefreshListener([&](TForm&) { ++listened; });
    // What the window system has of the bar's place in the window.
    const auto onScreen = [&] {
        // The picture is grabbed from the window system rather than the widget, so it shows what
        // was actually drawn on screen.
        return ProbeForm->widget()->screen()->grabWindow(ProbeForm->widget()->winId(), bar->x(),
                                                         bar->y(), bar->width(), bar->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    const QImage empty = onScreen();

    ProbeForm->Bar->Position = 60;
    // Refresh must paint the bar before it returns, so at least one paint is counted straight
    // after it.
    ProbeForm->Refresh();
    const int afterChange = counter.paints;
    EXPECT_GE(afterChange, 1);
    const QImage atSixty = onScreen();
    ProbeForm->Bar->Position = 60;  // the same value: nothing to render anew
    ProbeForm->Refresh();
    // The second Refresh paints nothing, yet it still notifies the listener, so two calls give two
    // notifications.
    EXPECT_EQ(counter.paints, afterChange);
    EXPECT_EQ(onScreen(), atSixty);
    EXPECT_EQ(listened, 2);

    EXPECT_NE(atSixty, empty);
    // What the screen shows matches the widget's own rendering at position 60.
    EXPECT_EQ(atSixty, bar->grab().toImage().convertToFormat(QImage::Format_RGB32));
    TForm::setRefreshListener(previous);
}

// What reaches the program while a handler runs and repaints with Refresh
// (the update does, at every step) waits until that handler has returned:
// here a change of the box's text, which raises a handler of the program,
// and a close request.
TEST_F(FormLayer, RefreshHoldsWhatArrivesUntilTheRunningHandlerHasReturned) {
    ProbeForm->onButton2 = [] {
        // The text change is queued and the close posted from inside the handler, so both are
        // pending while Refresh runs.
        QMetaObject::invokeMethod(
            qApp, [] { ProbeForm->Edit1->Text = "later"; }, Qt::QueuedConnection);
        QCoreApplication::postEvent(ProbeForm->widget(), new QCloseEvent);
        // The three Refresh calls must act on neither pending item, so the form is still shown
        // when the handler finishes.
        for (int i = 0; i < 3; ++i) ProbeForm->Refresh();
        ProbeForm->events.push_back(ProbeForm->Showing() ? "done, still shown" : "done, gone");
    };
    test::UserSteps user({[] { QTest::mouseClick(ProbeForm->Button2->widget(), Qt::LeftButton); },
                          [] { ProbeForm->events.push_back("still running"); }});
    user.terminate = [] { Application->Terminate(); };
    user.start();
    Application->Run();
    user.stop();
    // The close was acted on once the handler had returned: no step after it.
    EXPECT_TRUE(user.endedByItself());
    // The queued text change is handled only after the handler returns, and no step after the
    // click ran.
    EXPECT_EQ(ProbeForm->events, (std::vector<std::string>{"create", "activate", "click2",
                                                            "done, still shown", "change:later"}));
}

TEST_F(FormLayer, ProgressBarDrawsNoTextAndKeepsToItsRange) {
    // The bar's widget is a QProgressBar with its text turned off.
    auto* bar = static_cast<QProgressBar*>(ProbeForm->Bar->widget());
    EXPECT_FALSE(bar->isTextVisible());
    // Positions outside the 0 to 100 range are clamped to its ends: 150 becomes 100 and -3 becomes
    // 0.
    ProbeForm->Bar->Position = 150;
    EXPECT_EQ(ProbeForm->Bar->Position, 100);
    ProbeForm->Bar->Position = -3;
    EXPECT_EQ(ProbeForm->Bar->Position, 0);
}

TEST_F(FormLayer, OpenDialogHandsItsSettingsOverAndTakesTheChosenName) {
    TOpenDialog dialog(ProbeForm);
    dialog.DefaultExt = "iic";
    dialog.FileName = "*.iic";
    dialog.InitialDir = ".";
    // The first Execute gets a cancel and the second the chosen path, in that order.
    dialogs.fileAnswers = {std::nullopt, "/tmp/a.iic"};
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, "*.iic");  // cancelled: unchanged
    EXPECT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, "/tmp/a.iic");
    // Each Execute sends one request carrying DefaultExt, FileName and InitialDir as they were
    // set.
    ASSERT_EQ(dialogs.fileRequests.size(), 2u);
    EXPECT_EQ(dialogs.fileRequests[0].defaultExt, "iic");
    EXPECT_EQ(dialogs.fileRequests[0].fileName, "*.iic");
    EXPECT_EQ(dialogs.fileRequests[0].initialDir, ".");
}

}  // namespace
