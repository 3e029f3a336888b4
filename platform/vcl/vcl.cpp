#include "platform/vcl/vcl.h"

#include <QApplication>
#include <QBackingStore>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QWidget>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/vcl/dialog_seam.h"
#include "platform/win32/winuser.h"

#define ERROR_INVALID_WINDOW_HANDLE 1400u

namespace {

QString toQt(const AnsiString& s) { return QString::fromLocal8Bit(s.c_str()); }
AnsiString fromQt(const QString& s) { return AnsiString(s.toLocal8Bit().toStdString()); }

// The top-level window of a form. Closing it from the window system is the
// same request as TForm::Close.
class FormWindow : public QWidget {
public:
    explicit FormWindow(TForm* form) : d_form(form) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        vcl::invoke([this] { d_form->Close(); });
    }

private:
    TForm* d_form;
};

// Virtual-key code of a Qt key; 0 for keys the program has no code for.
WORD virtualKey(const QKeyEvent& e) {
    const int k = e.key();
    if ((k >= Qt::Key_A && k <= Qt::Key_Z) || (k >= Qt::Key_0 && k <= Qt::Key_9))
        return static_cast<WORD>(k);  // same codes as the ASCII capitals and digits
    if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return static_cast<WORD>(0x70 + (k - Qt::Key_F1));
    switch (k) {
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 0x09;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Shift: return 0x10;
    case Qt::Key_Control: return 0x11;
    case Qt::Key_Alt: return 0x12;
    case Qt::Key_Pause: return 0x13;
    case Qt::Key_CapsLock: return 0x14;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    default: return 0;
    }
}

TShiftState shiftState(Qt::KeyboardModifiers m) {
    unsigned flags = 0;
    if (m & Qt::ShiftModifier) flags |= TShiftState::ssShift;
    if (m & Qt::AltModifier) flags |= TShiftState::ssAlt;
    if (m & Qt::ControlModifier) flags |= TShiftState::ssCtrl;
    return TShiftState(flags);
}

// Passes focus and key events of a control's widget on to the control.
class ControlEvents : public QObject {
public:
    explicit ControlEvents(TControl* control) : QObject(control->widget()), d_control(control) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            d_control->Form()->controlFocused(d_control);
        } else if (event->type() == QEvent::KeyRelease) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Windows sends no key-up for auto-repeat.
            if (!key->isAutoRepeat()) {
                WORD code = virtualKey(*key);
                d_control->DoKeyUp(code, shiftState(key->modifiers()));
            }
        }
        return false;
    }

private:
    TControl* d_control;
};

// Serial of what a form shows: raised by every change made through the
// layer and by every event Qt delivers (input, focus, timers, which may
// change how a widget looks). A Refresh with nothing changed since the last
// one needs no new rendering.
uint64_t s_changes = 1;
void changed() { ++s_changes; }

class ChangeWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent*) override {
        changed();
        return false;
    }
};

TForm::RefreshListener& refreshListener() {
    static TForm::RefreshListener listener;
    return listener;
}

// The program's command line is never handed to Qt: only its name, kept
// for Qt's whole life (it holds on to its arguments).
std::string& programName() {
    static std::string name = program_invocation_short_name;
    return name;
}
std::string s_qtProgramName;
int s_argc = 1;
char* s_argv[] = {nullptr, nullptr};

// Handlers run through vcl::invoke, and those held meanwhile.
int s_handlerDepth = 0;
bool s_answering = false;  // Refresh is handing the window system's events out
constexpr std::chrono::milliseconds ANSWER_INTERVAL{50};
std::vector<std::function<void()>> s_held;

}  // namespace

namespace vcl {

void setProgramName(const AnsiString& name) { programName() = name.str(); }

void invoke(const std::function<void()>& handler) {
    if (!handler) return;
    if (s_answering) {
        // The window system's events are answered in the middle of another
        // handler: this one waits its turn, as a message waits in the queue
        // while the program is busy.
        s_held.push_back(handler);
        return;
    }
    struct Depth {
        Depth() { ++s_handlerDepth; }
        ~Depth() { --s_handlerDepth; }
    };
    {
        Depth depth;
        try {
            handler();
        } catch (const Exception& e) {
            Application->ShowException(&e);
        }
    }
    if (s_handlerDepth > 0) return;
    while (!s_held.empty() && !Application->d_terminated) {
        const std::function<void()> next = s_held.front();
        s_held.erase(s_held.begin());
        invoke(next);
    }
    // The program is ending: what is still held goes, as the messages
    // behind a quit message do.
    s_held.clear();
}

}  // namespace vcl

// ---- TComponent ----

TComponent::TComponent(TComponent* AOwner) : d_owner(AOwner) {
    if (d_owner) d_owner->d_components.push_back(this);
}

TComponent::~TComponent() {
    DestroyComponents();
    if (d_owner) std::erase(d_owner->d_components, this);
}

void TComponent::DestroyComponents() {
    while (!d_components.empty()) delete d_components.back();  // unlinks itself
}

TComponent* TComponent::FindComponent(const AnsiString& name) const {
    for (TComponent* c : d_components)
        if (c->Name == name) return c;
    return nullptr;
}

// ---- TControl and the components ----

TControl::TControl(TComponent* AOwner, QWidget* widget)
    : TComponent(AOwner),
      Left([this] { return d_widget->x(); },
           [this](const int& v) {
               d_widget->move(v, d_widget->y());
               changed();
           }),
      Top([this] { return d_widget->y(); },
          [this](const int& v) {
              d_widget->move(d_widget->x(), v);
              changed();
          }),
      Width([this] { return d_widget->width(); },
            [this](const int& v) {
                d_widget->resize(v, d_widget->height());
                changed();
            }),
      Height([this] { return d_widget->height(); },
             [this](const int& v) {
                 d_widget->resize(d_widget->width(), v);
                 changed();
             }),
      Visible([this] { return !d_widget->isHidden(); },
              [this](const bool& v) {
                  d_widget->setVisible(v);
                  changed();
              }),
      TabOrder([this] { return d_tabOrder; },
               [this](const int& v) {
                   d_tabOrder = v;
                   d_form->applyTabOrder();
               }),
      d_form(dynamic_cast<TForm*>(AOwner)),
      d_widget(widget) {
    assert(d_form != nullptr && "a control's owner is the form it is shown on");
    d_widget->setParent(d_form->widget());
    d_widget->show();
    d_widget->installEventFilter(new ControlEvents(this));
}

TControl::~TControl() {
    if (d_form->ActiveControl() == this) d_form->controlFocused(nullptr);
    delete d_widget;
}

TButton::TButton(TComponent* AOwner)
    : TControl(AOwner, new QPushButton),
      Caption([this] { return fromQt(static_cast<QPushButton*>(widget())->text()); },
              [this](const AnsiString& v) {
                  static_cast<QPushButton*>(widget())->setText(toQt(v));
                  changed();
              }) {
    auto* button = static_cast<QPushButton*>(widget());
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, [this] {
        vcl::invoke([this] {
            if (OnClick) OnClick(this);
        });
    });
}

TEdit::TEdit(TComponent* AOwner)
    : TControl(AOwner, new QLineEdit),
      Text([this] { return fromQt(static_cast<QLineEdit*>(widget())->text()); },
           [this](const AnsiString& v) { static_cast<QLineEdit*>(widget())->setText(toQt(v)); }) {
    QObject::connect(static_cast<QLineEdit*>(widget()), &QLineEdit::textChanged, [this] {
        changed();
        vcl::invoke([this] {
            if (OnChange) OnChange(this);
        });
    });
}

void TEdit::DoEnter() {
    vcl::invoke([this] {
        if (OnEnter) OnEnter(this);
    });
}

void TEdit::DoKeyUp(WORD& key, TShiftState shift) {
    vcl::invoke([&] {
        if (OnKeyUp) OnKeyUp(this, key, shift);
    });
}

TLabel::TLabel(TComponent* AOwner)
    : TControl(AOwner, new QLabel),
      Caption([this] { return fromQt(static_cast<QLabel*>(widget())->text()); },
              [this](const AnsiString& v) {
                  auto* label = static_cast<QLabel*>(widget());
                  const QString text = toQt(v);
                  if (text == label->text()) return;
                  label->setText(text);
                  label->adjustSize();
                  changed();
              }) {
    static_cast<QLabel*>(widget())->setTextFormat(Qt::PlainText);
}

TProgressBar::TProgressBar(TComponent* AOwner)
    : TControl(AOwner, new QProgressBar),
      Min([this] { return static_cast<QProgressBar*>(widget())->minimum(); },
          [this](const int& v) {
              static_cast<QProgressBar*>(widget())->setMinimum(v);
              changed();
          }),
      Max([this] { return static_cast<QProgressBar*>(widget())->maximum(); },
          [this](const int& v) {
              static_cast<QProgressBar*>(widget())->setMaximum(v);
              changed();
          }),
      Position([this] { return static_cast<QProgressBar*>(widget())->value(); },
               [this](const int& v) {
                   auto* bar = static_cast<QProgressBar*>(widget());
                   // Qt ignores a value outside the range; the form library clamps.
                   const int value = std::clamp(v, bar->minimum(), bar->maximum());
                   if (value == bar->value()) return;
                   bar->setValue(value);
                   changed();
               }) {
    auto* bar = static_cast<QProgressBar*>(widget());
    bar->setTextVisible(false);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setFocusPolicy(Qt::NoFocus);
}

TOpenDialog::TOpenDialog(TComponent* AOwner) : TComponent(AOwner) {}

bool TOpenDialog::Execute() {
    const vcl::OpenFileRequest request{Application->ActiveForm(), DefaultExt, FileName, InitialDir};
    AnsiString chosen;
    if (!vcl::dialogSeam().openFile(request, chosen)) return false;
    FileName = chosen;
    return true;
}

// ---- TForm ----

TForm::TForm(TComponent* AOwner)
    : TComponent(AOwner),
      Caption([this] { return fromQt(d_window->windowTitle()); },
              [this](const AnsiString& v) { d_window->setWindowTitle(toQt(v)); }),
      Left([this] { return d_window->x(); },
           [this](const int& v) { d_window->move(v, d_window->y()); }),
      Top([this] { return d_window->y(); },
          [this](const int& v) { d_window->move(d_window->x(), v); }),
      ClientWidth([this] { return d_window->width(); },
                  [this](const int& v) { setClientSize(v, d_window->height()); }),
      ClientHeight([this] { return d_window->height(); },
                   [this](const int& v) { setClientSize(d_window->width(), v); }),
      BorderStyle([this] { return d_borderStyle; },
                  [this](const TBorderStyle& v) {
                      d_borderStyle = v;
                      if (v == bsDialog) {
                          // Fixed size, title and close button only.
                          d_window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint |
                                                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                                   Qt::WindowCloseButtonHint);
                          d_window->setFixedSize(d_window->size());
                      } else {
                          d_window->setWindowFlags(Qt::Window);
                          d_window->setMinimumSize(0, 0);
                          d_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
                      }
                  }),
      Color([this] { return d_color; },
            [this](const TColor& v) {
                assert(v == clBtnFace && "only the system's button face colour is known");
                d_color = v;
                QPalette palette = d_window->palette();
                palette.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
                d_window->setPalette(palette);
                d_window->setAutoFillBackground(true);
                changed();
            }),
      Font([this] { return d_font; },
           [this](const TFont& v) {
               d_font = v;
               QFont font(toQt(v.Name));
               // Unknown faces fall back to a sans-serif one of the same size.
               font.setStyleHint(QFont::SansSerif);
               if (v.Height < 0)
                   font.setPixelSize(-v.Height);
               else if (v.Height > 0)
                   font.setPixelSize(v.Height);
               d_window->setFont(font);
               changed();
           }),
      Handle([this] { return reinterpret_cast<HWND>(this); }, nullptr),
      d_window(std::make_unique<FormWindow>(this)) {}

TForm::~TForm() {
    // The controls' widgets are children of the window: they go first.
    DestroyComponents();
}

void TForm::setClientSize(int width, int height) {
    changed();
    if (d_borderStyle == bsDialog)
        d_window->setFixedSize(width, height);
    else
        d_window->resize(width, height);
}

bool TForm::Showing() const { return d_window->isVisible(); }

void TForm::placeOnScreen() {
    const QPoint designed = d_window->pos();
    QScreen* screen = QGuiApplication::screenAt(designed);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QSize size = d_window->isVisible() ? d_window->frameGeometry().size() : d_window->size();
    const int x = std::max(area.left(), std::min(designed.x(), area.right() + 1 - size.width()));
    const int y = std::max(area.top(), std::min(designed.y(), area.bottom() + 1 - size.height()));
    if (x != designed.x() || y != designed.y()) d_window->move(x, y);
}

void TForm::Show() {
    placeOnScreen();
    d_window->show();
    placeOnScreen();  // now with the frame the window system gave it
    d_window->activateWindow();
    TControl* first = nullptr;
    for (TComponent* c : Components())
        if (auto* control = dynamic_cast<TControl*>(c);
            control && control->TabOrder >= 0 && control->widget()->focusPolicy() != Qt::NoFocus &&
            (first == nullptr || control->TabOrder < first->TabOrder))
            first = control;
    if (first) {
        d_activeControl = first;
        first->widget()->setFocus(Qt::OtherFocusReason);
    }
    Activate();
}

void TForm::Close() {
    if (Application->MainForm() == this)
        Application->Terminate();
    else
        d_window->hide();
}

void TForm::Refresh() {
    // First, so that what it hands out is in the rendering below.
    answerWindowSystem();
    if (d_renderedAt != s_changes) {
        d_window->repaint();
        d_renderedAt = s_changes;  // its own paint events included
    } else if (QBackingStore* store = d_window->backingStore();
               store != nullptr && d_window->windowHandle() != nullptr && d_window->isVisible()) {
        // Nothing has changed since the last rendering: the pixels are right
        // already; hand the whole window to the window system again, which
        // also mends any part of it that was covered meanwhile.
        store->flush(QRegion(d_window->rect()), d_window->windowHandle());
    }
    if (refreshListener()) refreshListener()(*this);
}

namespace {

// Once gone, a display never comes back to this connection. The socket is
// asked too: the plugin's reader thread may not have run since the server
// closed it (a busy machine), and would mark the connection broken while
// the events are handed out.
bool displayGone(xcb_connection_t* connection) {
    static xcb_connection_t* gone = nullptr;
    if (connection == gone) return true;
    pollfd socket{xcb_get_file_descriptor(connection), POLLRDHUP, 0};
    if (xcb_connection_has_error(connection) != 0 ||
        (poll(&socket, 1, 0) > 0 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0))
        gone = connection;
    return connection == gone;
}

}  // namespace

void TForm::answerWindowSystem() {
    if (s_answering || QCoreApplication::instance() == nullptr) return;
    // A few times a second is all a desktop's liveness check needs; each
    // time is also a moment in which a display that goes (below) is seen by
    // the plugin before this check could see it.
    static std::chrono::steady_clock::time_point answeredAt;
    const auto now = std::chrono::steady_clock::now();
    if (now - answeredAt < ANSWER_INTERVAL) return;
    answeredAt = now;
    // A display that has gone (an SSH session that dropped) would make the
    // window system's plugin end the program while it reads its events: the
    // running handler finishes first, as it would without them.
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        if (xcb_connection_t* connection = x11->connection(); connection != nullptr && displayGone(connection))
            return;
    }
    s_answering = true;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::ExcludeSocketNotifiers |
                                    QEventLoop::X11ExcludeTimers);
    s_answering = false;
}

TForm::RefreshListener TForm::setRefreshListener(RefreshListener listener) {
    std::swap(refreshListener(), listener);
    return listener;
}

void TForm::Activate() {
    vcl::invoke([this] {
        if (OnActivate) OnActivate(this);
    });
}

void TForm::DoCreate() {
    vcl::invoke([this] {
        if (OnCreate) OnCreate(this);
    });
}

void TForm::controlFocused(TControl* control) {
    // Like the form library's active control: the focus coming back with the
    // window (after a dialog) is no new entry.
    if (control == d_activeControl) return;
    d_activeControl = control;
    if (control) control->DoEnter();
}

void TForm::applyTabOrder() {
    std::vector<TControl*> order;
    for (TComponent* c : Components())
        if (auto* control = dynamic_cast<TControl*>(c);
            control && control->TabOrder >= 0 && control->widget()->focusPolicy() != Qt::NoFocus)
            order.push_back(control);
    std::stable_sort(order.begin(), order.end(),
                     [](TControl* a, TControl* b) { return a->TabOrder < b->TabOrder; });
    for (size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1]->widget(), order[i]->widget());
}

// ---- TApplication ----

// Never destroyed by the C++ run time: Qt's own objects are gone by then.
// The platform's start-up ends it with Finalize.
TApplication* Application = new TApplication;

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() { Finalize(); }

void TApplication::Finalize() {
    Shutdown();
    win32::setMessageBoxHandler({});
    d_qt.reset();
}

namespace {

std::function<void()>& noWindowSystem() {
    static std::function<void()> handler;
    return handler;
}

QtMessageHandler g_qtHandler = nullptr;

// While the window system comes up: its fatal message (it aborts after it)
// goes to the program's handler instead.
void startupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg && noWindowSystem()) noWindowSystem()();
    if (g_qtHandler != nullptr) g_qtHandler(type, context, text);
}

}  // namespace

void vcl::onNoWindowSystem(std::function<void()> handler) { noWindowSystem() = std::move(handler); }

void TApplication::Initialize() {
    if (QApplication::instance() == nullptr) {
        g_qtHandler = qInstallMessageHandler(startupMessage);
        s_qtProgramName = programName();
        s_argv[0] = s_qtProgramName.data();
        d_qt = std::make_unique<QApplication>(s_argc, s_argv);
        qInstallMessageHandler(g_qtHandler);
        // The plain look of the platform's own controls; it also paints a
        // small window many times faster than the gradients of Fusion.
        QApplication::setStyle(QStyleFactory::create("Windows"));
        d_qt->installEventFilter(new ChangeWatch(d_qt.get()));
    }
    d_terminated = false;
    win32::setMessageBoxHandler([this](HWND owner, LPCSTR text, LPCSTR caption) {
        TForm* form = FormOfHandle(owner);
        if (owner != nullptr && form == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        vcl::dialogSeam().messageBox(form, caption, text);
        return IDOK;
    });
}

void TApplication::addForm(TForm* form) {
    if (d_mainForm == nullptr) d_mainForm = form;
}

void TApplication::Run() {
    if (d_mainForm == nullptr || d_terminated) return;
    d_mainForm->Show();
    if (!d_terminated) {
        d_loop = std::make_unique<QEventLoop>();
        d_loop->exec();
        d_loop.reset();
    }
    d_mainForm->widget()->hide();
}

void TApplication::Terminate() {
    d_terminated = true;
    if (d_loop) d_loop->exit(0);
}

void TApplication::ShowException(const Exception* exception) {
    vcl::dialogSeam().showError(ActiveForm(), Title(), exception->Message);
}

TForm* TApplication::ActiveForm() const {
    for (auto it = Components().rbegin(); it != Components().rend(); ++it)
        if (auto* form = dynamic_cast<TForm*>(*it); form && form->Showing()) return form;
    return nullptr;
}

TForm* TApplication::FormOfHandle(HWND handle) const {
    for (TComponent* c : Components())
        if (auto* form = dynamic_cast<TForm*>(c); form && form->Handle == handle) return form;
    return nullptr;
}

AnsiString TApplication::Title() const { return AnsiString(programName()); }

void TApplication::Shutdown() {
    DestroyComponents();
    d_mainForm = nullptr;
    d_terminated = false;
}

// ---- ShowMessage ----

void ShowMessage(const AnsiString& text) {
    TForm* owner = Application->ActiveForm();
    vcl::dialogSeam().showMessage(owner, Application->Title(), text);
    // The dialog is a form of the program: closing it activates the form again.
    if (owner && owner->Showing()) owner->Activate();
}
