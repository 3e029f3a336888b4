/*
 * Handlers of the main window. Activation opens the device, and the window closes if that fails. A
 * file chosen in the dialog or typed into the edit box becomes g_fileName, and the update button
 * or Enter hands it to updateFirmware.
 */
#include "tools/romwrite/UnitMainForm.h"

#include "platform/win32/winuser.h"

TFormMain* FormMain = nullptr;

// Constructed in this order before the entry runs, destroyed in reverse after
// it has returned; destroying g_usb closes the device.
AnsiString g_fileName;
USB g_usb;

TFormMain::TFormMain(TComponent* Owner) : TForm(Owner) {}

void TFormMain::FormCreate(TObject*) {
    ShowMessage(
        "Please check if you performed tq.exe/tz.exe before.\n"
        "If you use Tarvic 7A or if you upgraded firmware before, you don't have to do tq/tz.");
}

void TFormMain::FormActivate(TObject*) {
    // Runs on every activation, and USB::open replaces any connection already open.
    if (g_usb.open(_HW2, 1)) return;
    MessageBoxA(FormMain->Handle, "USB initialize Failed\n", "ERROR", MB_OK);
    Close();
}

void TFormMain::Button1Click(TObject*) {
    Label1->Visible = false;
    if (!OpenDialog1->Execute()) {
        g_fileName = "";
        return;
    }
    g_fileName = OpenDialog1->FileName;
    Edit1->Text = OpenDialog1->FileName;
    const AnsiString extension = ExtractFileExt(Edit1->Text);
    // Only these two spellings pass; any other extension closes the window.
    if (extension == ".iic" || extension == ".IIC") return;
    ShowMessage("Error! file extension name is not iic");
    Close();
}

void TFormMain::Edit1Change(TObject*) { g_fileName = Edit1->Text; }

void TFormMain::Edit1KeyUp(TObject* Sender, WORD& Key, TShiftState) {
    // 13 is the Enter key's virtual-key code.
    if (Key == 13) Button2Click(Sender);
}

void TFormMain::Button2Click(TObject*) {
    if (!g_fileName.IsEmpty()) updateFirmware(g_fileName);
}
