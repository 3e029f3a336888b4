// Loaded into the installed romwrite with LD_PRELOAD by the package test: on
// whatever platform the program runs (offscreen there), it reports each
// message box the moment Qt shows it, as one line "caption|text" (newlines in
// the text as \n) on the file named by ROMWRITE_PROBE_LOG, then presses the
// box's OK button as a user would, so the program goes on.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

class BoxWatcher : public QObject {
public:
    explicit BoxWatcher(FILE* log) : d_log(log) {}

    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        auto* box = qobject_cast<QMessageBox*>(object);
        if (box == nullptr) return false;
        QString text = box->text();
        text.replace('\n', "\\n");
        std::fprintf(d_log, "%s|%s\n", box->windowTitle().toUtf8().constData(),
                     text.toUtf8().constData());
        std::fflush(d_log);
        QTimer::singleShot(0, box, [box] {
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
        });
        return false;
    }

private:
    FILE* d_log;
};

void watchBoxes() {
    const char* path = std::getenv("ROMWRITE_PROBE_LOG");
    FILE* log = path != nullptr ? std::fopen(path, "a") : nullptr;
    if (log == nullptr) return;
    QCoreApplication::instance()->installEventFilter(new BoxWatcher(log));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watchBoxes)
