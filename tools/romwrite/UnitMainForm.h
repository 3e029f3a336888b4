// The main window: its components, its handlers and the program's objects.
#pragma once

#include "platform/vcl/vcl.h"
#include "tools/romwrite/usb.h"

class TFormMain : public TForm {
public:  // components, in declaration order
    TOpenDialog* OpenDialog1 = nullptr;
    TButton* Button1 = nullptr;
    TEdit* Edit1 = nullptr;
    TButton* Button2 = nullptr;
    TLabel* Label1 = nullptr;
    TProgressBar* ProgressBar = nullptr;

    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Edit1Change(TObject* Sender);
    void Edit1KeyUp(TObject* Sender, WORD& Key, TShiftState Shift);
    void FormActivate(TObject* Sender);
    void FormCreate(TObject* Sender);

    explicit TFormMain(TComponent* Owner);
};

extern TFormMain* FormMain;
extern AnsiString g_fileName;
extern USB g_usb;

// Checks the image file and writes it into the device while the window shows
// the progress. True when every byte has been written.
bool updateFirmware(AnsiString fileName);
