// The one way of every modal dialog: the program's ShowMessage, the system
// message box (MessageBoxA), the file-open dialog and the error display. By
// default real Qt dialogs; a test puts a script in their place.
#pragma once

#include "platform/vcl/vcl.h"

namespace vcl {

struct OpenFileRequest {
    TForm* owner;  // null when no form is shown
    AnsiString defaultExt;
    AnsiString fileName;  // a name or a pattern such as "*.iic"
    AnsiString initialDir;
};

class DialogSeam {
public:
    virtual ~DialogSeam() = default;
    // Each returns when the dialog has been dismissed. `owner` is the form
    // the dialog is modal to, or null.
    virtual void showMessage(TForm* owner, const AnsiString& caption, const AnsiString& text) = 0;
    virtual void messageBox(TForm* owner, const AnsiString& caption, const AnsiString& text) = 0;
    virtual void showError(TForm* owner, const AnsiString& caption, const AnsiString& text) = 0;
    // True with the full name in `chosen` when the user confirmed a file.
    virtual bool openFile(const OpenFileRequest& request, AnsiString& chosen) = 0;
};

// Null restores the Qt dialogs. Returns the seam it replaced (null for Qt).
DialogSeam* setDialogSeam(DialogSeam* seam);
DialogSeam& dialogSeam();

}  // namespace vcl
