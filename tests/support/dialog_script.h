// Stands in for every modal dialog of the form library: records what was
// shown (kind, caption, text, owner), answers the file dialog from a queue
// and dismisses everything at once.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/vcl/dialog_seam.h"

namespace test {

struct Dialog {
    enum Kind { message, messageBox, error, openFile };
    Kind kind;
    std::string caption;
    std::string text;
    TForm* owner;

    friend bool operator==(const Dialog&, const Dialog&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Dialog& d) {
    static const char* kinds[] = {"message", "messageBox", "error", "openFile"};
    return os << kinds[d.kind] << "(\"" << d.caption << "\", \"" << d.text << "\", owner "
              << static_cast<const void*>(d.owner) << ")";
}

class DialogScript : public vcl::DialogSeam {
public:
    DialogScript() : d_previous(vcl::setDialogSeam(this)) {}
    ~DialogScript() override { vcl::setDialogSeam(d_previous); }

    // Answers for the file dialog, in turn: a name confirms, nullopt cancels.
    std::deque<std::optional<std::string>> fileAnswers;
    // Runs while each dialog is up, before it is dismissed.
    std::function<void(const Dialog&)> whileShown;

    std::vector<Dialog> shown;
    std::vector<vcl::OpenFileRequest> fileRequests;

    std::vector<Dialog> shownOf(Dialog::Kind kind) const {
        std::vector<Dialog> out;
        for (const Dialog& d : shown)
            if (d.kind == kind) out.push_back(d);
        return out;
    }

    void showMessage(TForm* owner, const AnsiString& caption, const AnsiString& text) override {
        record({Dialog::message, caption.str(), text.str(), owner});
    }
    void messageBox(TForm* owner, const AnsiString& caption, const AnsiString& text) override {
        record({Dialog::messageBox, caption.str(), text.str(), owner});
    }
    void showError(TForm* owner, const AnsiString& caption, const AnsiString& text) override {
        record({Dialog::error, caption.str(), text.str(), owner});
    }
    bool openFile(const vcl::OpenFileRequest& request, AnsiString& chosen) override {
        fileRequests.push_back(request);
        record({Dialog::openFile, "", request.fileName.str(), request.owner});
        if (fileAnswers.empty()) {
            ADD_FAILURE() << "file dialog opened with no answer scripted";
            return false;
        }
        std::optional<std::string> answer = fileAnswers.front();
        fileAnswers.pop_front();
        if (!answer) return false;
        chosen = AnsiString(*answer);
        return true;
    }

private:
    void record(const Dialog& d) {
        shown.push_back(d);
        if (whileShown) whileShown(d);
    }

    vcl::DialogSeam* d_previous;
};

}  // namespace test
