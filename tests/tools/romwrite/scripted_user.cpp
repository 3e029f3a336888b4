// A user for the real romwrite program, loaded into it with LD_PRELOAD by the
// program tests, on whatever platform it runs (offscreen there): it presses
// OK on every message box, and once the main window is active it types the
// image's name into the box under the buttons and presses Enter, as a user
// may. It can also send the program a signal when the label first shows a
// given percentage, or while the reminder is up. What it saw goes, one line
// each, into its log:
//   box|CAPTION|TEXT       a message box (line breaks as \n)
//   fd|N|TARGET            where descriptor N led when the window came up
//   signal|SIG|WHEN        a signal sent
// SCRIPTED_USER_LOG names the log, SCRIPTED_USER_IMAGE the image to type,
// SCRIPTED_USER_SIGNAL "SIG@PERCENT" or "SIG@reminder".
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QAbstractButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char MAIN_WINDOW[] = "DSO F/W Update Utility";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class User : public QObject {
public:
    explicit User(QObject* parent) : QObject(parent), d_image(env("SCRIPTED_USER_IMAGE")) {
        const std::string log = env("SCRIPTED_USER_LOG");
        if (!log.empty()) d_log = std::fopen(log.c_str(), "ae");
        const std::string signal = env("SCRIPTED_USER_SIGNAL");
        if (const size_t at = signal.find('@'); at != std::string::npos) {
            d_signal = std::atoi(signal.substr(0, at).c_str());
            d_when = signal.substr(at + 1);
        }
    }

    ~User() override {
        if (d_log) std::fclose(d_log);
    }

    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(object)) boxShown(box);
        } else if (event->type() == QEvent::WindowActivate) {
            auto* window = qobject_cast<QWidget*>(object);
            if (window && window->isWindow() && window->windowTitle() == MAIN_WINDOW && !d_typed) {
                d_typed = true;
                QTimer::singleShot(0, window, [this, window] { type(window); });
            }
        } else if (event->type() == QEvent::Paint && d_signal != 0 && !d_sent) {
            if (auto* label = qobject_cast<QLabel*>(object)) labelPainted(label);
        }
        return false;
    }

private:
    void say(const std::string& line) {
        if (!d_log) return;
        std::fprintf(d_log, "%s\n", line.c_str());
        std::fflush(d_log);
    }

    void send(const std::string& when) {
        d_sent = true;
        say("signal|" + std::to_string(d_signal) + "|" + when);
        ::kill(::getpid(), d_signal);
    }

    void boxShown(QMessageBox* box) {
        QString text = box->text();
        text.replace('\n', "\\n");
        say("box|" + box->windowTitle().toStdString() + "|" + text.toStdString());
        if (d_signal != 0 && !d_sent && d_when == "reminder") send("reminder");
        QTimer::singleShot(0, box, [box] {
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
        });
    }

    void type(QWidget* window) {
        for (int fd = 0; fd <= 2; ++fd) {
            char target[PATH_MAX] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            if (::readlink(link.c_str(), target, sizeof target - 1) < 0) std::snprintf(target, sizeof target, "closed");
            say("fd|" + std::to_string(fd) + "|" + target);
        }
        auto* edit = window->findChild<QLineEdit*>();
        if (edit == nullptr || d_image.empty()) return;
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClicks(edit, QString::fromStdString(d_image));
        QTest::keyClick(edit, Qt::Key_Return);  // the update runs here
    }

    void labelPainted(QLabel* label) {
        // "  0% Completed" ... "100% Completed"
        const QString text = label->text();
        if (!text.endsWith("% Completed")) return;
        bool number = false;
        const int percent = text.left(3).trimmed().toInt(&number);
        if (number && std::to_string(percent) == d_when) send(d_when + "%");
    }

    std::string d_image;
    FILE* d_log = nullptr;
    int d_signal = 0;
    std::string d_when;
    bool d_typed = false;
    bool d_sent = false;
};

void startUser() {
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new User(app));  // goes with the application
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startUser)
