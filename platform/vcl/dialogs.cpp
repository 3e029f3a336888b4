/*
 * Gives the Qt implementation of DialogSeam and the switch that picks the implementation in use.
 * The three message calls share showBox and differ only in icon and modality. openFile maps an
 * OpenFileRequest onto a QFileDialog. dialogSeam returns the seam set through setDialogSeam if
 * there is one, else a QtDialogs built on first use.
 */
#include <QFileDialog>
#include <QMessageBox>

#include "platform/vcl/dialog_seam.h"

namespace vcl {
namespace {

// AnsiString bytes are read in the local 8-bit encoding, and openFile converts the chosen name
// back the same way.
QString toQt(const AnsiString& s) { return QString::fromLocal8Bit(s.c_str()); }

// A null owner gives a dialog with no parent window.
QWidget* ownerWidget(TForm* owner) { return owner ? owner->widget() : nullptr; }

void showBox(TForm* owner, QMessageBox::Icon icon, const AnsiString& caption,
             const AnsiString& text, Qt::WindowModality modality) {
    QMessageBox box(icon, toQt(caption), toQt(text), QMessageBox::Ok, ownerWidget(owner));
    // Plain text, so a message with markup-like characters shows them as they are.
    box.setTextFormat(Qt::PlainText);
    // Modality is set only when there is an owner. exec then blocks until the box is dismissed.
    if (owner) box.setWindowModality(modality);
    box.exec();
}

class QtDialogs : public DialogSeam {
public:
    void showMessage(TForm* owner, const AnsiString& caption, const AnsiString& text) override {
        showBox(owner, QMessageBox::NoIcon, caption, text, Qt::ApplicationModal);
    }
    void messageBox(TForm* owner, const AnsiString& caption, const AnsiString& text) override {
        // A system box is modal to its owner window only.
        showBox(owner, QMessageBox::NoIcon, caption, text, Qt::WindowModal);
    }
    void showError(TForm* owner, const AnsiString& caption, const AnsiString& text) override {
        showBox(owner, QMessageBox::Critical, caption, text, Qt::ApplicationModal);
    }
    bool openFile(const OpenFileRequest& request, AnsiString& chosen) override {
        QFileDialog dialog(ownerWidget(request.owner));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        // An empty initial directory opens the current directory.
        dialog.setDirectory(request.initialDir.IsEmpty() ? QString(".") : toQt(request.initialDir));
        const QString name = toQt(request.fileName);
        // A pattern in the name box filters the list, as in the system dialog.
        if (name.contains('*') || name.contains('?'))
            dialog.setNameFilter(name);
        else if (!name.isEmpty())
            dialog.selectFile(name);
        dialog.setDefaultSuffix(toQt(request.defaultExt));
        // A cancelled dialog, or one with no selection, returns false and leaves `chosen`
        // unchanged.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
        chosen = AnsiString(dialog.selectedFiles().front().toLocal8Bit().toStdString());
        return true;
    }
};

DialogSeam* s_seam = nullptr;

}  // namespace

DialogSeam* setDialogSeam(DialogSeam* seam) {
    // The swap installs the new seam and hands back the old one. Null restores Qt because
    // dialogSeam falls back to it when s_seam is null.
    std::swap(s_seam, seam);
    return seam;
}

DialogSeam& dialogSeam() {
    static QtDialogs qt;
    return s_seam ? *s_seam : qt;
}

}  // namespace vcl
