// The form library the window program is written against, over Qt 6 Widgets:
// only what that program relies on. Everything runs on the GUI thread.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/vcl/sysutils.h"
#include "platform/win32/win32.h"

class QApplication;
class QEventLoop;
class QWidget;

typedef uint16_t WORD;

class TObject {
public:
    virtual ~TObject() = default;
};

// Modifier state of a key event (the program does not look at it).
class TShiftState {
public:
    enum Flag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
    TShiftState(unsigned flags = 0) : d_flags(flags) {}

private:
    unsigned d_flags;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
// Key is the virtual-key code (Enter = 13).
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, TShiftState Shift)>;

// A value read and written through its owner, as the form library's
// properties are: `Label1->Caption = "x"` repaints, `bool b = Label1->Visible`.
template <class T>
class Property {
public:
    using Getter = std::function<T()>;
    using Setter = std::function<void(const T&)>;

    Property(Getter get, Setter set) : d_get(std::move(get)), d_set(std::move(set)) {}
    Property(const Property&) = delete;

    operator T() const { return d_get(); }
    T get() const { return d_get(); }
    Property& operator=(const T& value) {
        assert(d_set && "read-only property");
        d_set(value);
        return *this;
    }
    Property& operator=(const Property& other) { return *this = other.get(); }

private:
    Getter d_get;
    Setter d_set;
};

// Owns the components created with it as owner; destroys them with itself.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return d_owner; }
    TComponent* FindComponent(const AnsiString& name) const;
    const std::vector<TComponent*>& Components() const { return d_components; }

    AnsiString Name;

protected:
    // Destroys the owned components now, newest first.
    void DestroyComponents();

private:
    TComponent* d_owner;
    std::vector<TComponent*> d_components;
};

class TForm;

// A component with a window of its own inside a form.
class TControl : public TComponent {
public:
    ~TControl() override;

    Property<int> Left, Top, Width, Height;
    Property<bool> Visible;
    Property<int> TabOrder;  // -1: not in the tab order

    TForm* Form() const { return d_form; }
    QWidget* widget() const { return d_widget; }

    // The focus moved into this control from another one of its form.
    virtual void DoEnter() {}
    // A key other than an auto-repeat was released while it had the focus.
    virtual void DoKeyUp(WORD& /*key*/, TShiftState /*shift*/) {}

protected:
    // `AOwner` must be the form the control is shown on.
    TControl(TComponent* AOwner, QWidget* widget);

private:
    TForm* d_form;
    QWidget* d_widget;  // owned; a child of the form's window
    int d_tabOrder = -1;
};

class TButton : public TControl {
public:
    explicit TButton(TComponent* AOwner);
    Property<AnsiString> Caption;
    TNotifyEvent OnClick;
};

class TEdit : public TControl {
public:
    explicit TEdit(TComponent* AOwner);
    Property<AnsiString> Text;
    TNotifyEvent OnChange;  // typed and programmatic changes of Text
    TNotifyEvent OnEnter;   // the focus moved into the box (click, Tab)
    TKeyEvent OnKeyUp;

    void DoEnter() override;
    void DoKeyUp(WORD& key, TShiftState shift) override;
};

// Sizes itself to its caption, as the form library's labels do by default.
class TLabel : public TControl {
public:
    explicit TLabel(TComponent* AOwner);
    Property<AnsiString> Caption;
};

// Draws no text. Position is kept within Min..Max.
class TProgressBar : public TControl {
public:
    explicit TProgressBar(TComponent* AOwner);
    Property<int> Min, Max, Position;
};

// The system's file-open dialog. FileName is both the name the dialog starts
// with (a pattern such as "*.iic" filters the list) and the full name chosen.
class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* AOwner);
    AnsiString DefaultExt;
    AnsiString FileName;
    AnsiString InitialDir;
    // Modal. True when the user confirmed a file.
    bool Execute();
};

enum TBorderStyle { bsSizeable, bsDialog };
enum TColor : uint32_t { clBtnFace = 0x8000000Fu };

struct TFont {
    AnsiString Name;
    int Height = -11;  // negative: character height in pixels
};

class TForm : public TComponent {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    Property<AnsiString> Caption;
    Property<int> Left, Top;  // of the window's frame on the screen
    Property<int> ClientWidth, ClientHeight;
    Property<TBorderStyle> BorderStyle;
    Property<TColor> Color;
    Property<TFont> Font;
    Property<HWND> Handle;  // read-only; the owner for MessageBoxA

    TNotifyEvent OnCreate;
    TNotifyEvent OnActivate;

    // Shows the window (moved inside the screen if need be), gives the focus
    // to the first control of the tab order and raises OnActivate.
    void Show();
    // A request: the main form's loop stops once the running handler is
    // done; any other form is hidden.
    void Close();
    // Repaints the whole window now, before returning. Renders it anew when
    // anything may have changed since the last Refresh, else hands the
    // pixels already rendered to the window system again. First it answers
    // what the window system itself has asked meanwhile (the desktop's "are
    // you alive" pings, parts of the window to paint again). User input and
    // close requests stay in their queue, timers and sockets wait, and a
    // handler raised meanwhile is held until the running one has returned:
    // a handler that calls Refresh in a loop still has the program to itself.
    void Refresh();

    bool Showing() const;
    QWidget* widget() const { return d_window.get(); }
    TControl* ActiveControl() const { return d_activeControl; }

    // Raised by the layer: when the form is shown and when one of the
    // program's own dialogs (ShowMessage) it owned has closed.
    void Activate();
    void DoCreate();

    // Observation point: called after every Refresh, when it has painted.
    using RefreshListener = std::function<void(TForm& form)>;
    static RefreshListener setRefreshListener(RefreshListener listener);

    // Internal: a control of this form got the focus.
    void controlFocused(TControl* control);
    // Internal: the tab order and the first focus follow TabOrder.
    void applyTabOrder();

private:
    void placeOnScreen();
    void setClientSize(int width, int height);
    void answerWindowSystem();

    std::unique_ptr<QWidget> d_window;
    TBorderStyle d_borderStyle = bsSizeable;
    TColor d_color = clBtnFace;
    TFont d_font;
    TControl* d_activeControl = nullptr;
    uint64_t d_renderedAt = 0;  // change serial at the last rendering
};

namespace vcl {
// Called, in place of the window system's own abort, when Initialize finds
// no window system to show windows on (no display, a display that cannot be
// reached, no platform plugin). It should end the program.
void onNoWindowSystem(std::function<void()> handler);
// The program's name as the window system knows it, and the title of the
// dialogs it shows (it sets no title of its own). Given by the program's
// start-up before Initialize; until then, the executable's name.
void setProgramName(const AnsiString& name);
// Runs an event handler the way the message loop does: an Exception that
// escapes it is shown, and the loop goes on. Raised while Refresh answers
// the window system, the handler is held, and runs once the handler that
// called Refresh has returned, unless the program is ending by then.
void invoke(const std::function<void()>& handler);
}  // namespace vcl

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // Brings up the window system; the program's command line is not read.
    void Initialize();
    // Creates a form of class F owned by the application, built from its
    // design (vcl::formDesign<F>), stores it in *reference, raises its
    // OnCreate. The first form created is the main form.
    template <class F>
    void CreateForm(F** reference);
    // Shows the main form and runs the message loop until it is closed.
    void Run();
    void ShowException(const Exception* exception);
    // Ends the loop once the running handler has returned.
    void Terminate();

    TForm* MainForm() const { return d_mainForm; }
    // The shown form dialogs are owned by; null when none is shown.
    TForm* ActiveForm() const;
    TForm* FormOfHandle(HWND handle) const;
    AnsiString Title() const;

    // Destroys every form; lets a test start the program again in the same
    // process.
    void Shutdown();
    // The platform's shutdown: the forms, then the window system.
    void Finalize();

private:
    friend void vcl::invoke(const std::function<void()>& handler);
    void addForm(TForm* form);

    std::unique_ptr<QApplication> d_qt;
    std::unique_ptr<QEventLoop> d_loop;
    TForm* d_mainForm = nullptr;
    bool d_terminated = false;
};

extern TApplication* Application;

// A modal dialog with the text and an OK button, titled with the program's
// name; the shown form is activated again when it closes.
void ShowMessage(const AnsiString& text);

namespace vcl {

template <class F>
struct FormDesign;
template <class F>
const FormDesign<F>& formDesign();
template <class F>
void loadDesign(F& form, const FormDesign<F>& design);

}  // namespace vcl

template <class F>
void TApplication::CreateForm(F** reference) {
    F* form = new F(this);
    vcl::loadDesign(*form, vcl::formDesign<F>());
    *reference = form;
    addForm(form);
    form->DoCreate();
}
