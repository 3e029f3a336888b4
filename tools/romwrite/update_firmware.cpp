#include <cstring>

#include "platform/win32/winuser.h"
#include "tools/romwrite/UnitMainForm.h"
#include "tools/common/firmware_image.h"

bool updateFirmware(AnsiString fileName) {
    char progress[15];
    std::strcpy(progress, "  0% Completed");

    FirmwareImage image;
    const ImageCheck check = loadFirmwareImage(fileName.c_str(), image);
    if (check != ImageCheck::ok) {
        ShowMessage(imageCheckText(check));
        return false;
    }

    FormMain->Label1->Visible = true;
    for (uint16_t address = 0; address < IMAGE_WRITTEN_SIZE;) {
        if (!g_usb.writeEeprom(&image.buffer[address], address, 1, 500)) {
            // The device did not take the byte: it is not worth 7000 more
            // attempts, each with its own box, to end with a false success.
            MessageBoxA(FormMain->Handle, "USB Update Fw Failed\n", "ERROR", MB_OK);
            FormMain->Close();
            return false;
        }
        ++address;
        const int32_t percent = (address * 100) / IMAGE_WRITTEN_SIZE;
        if (percent >= 1) {
            wsprintfA(progress, "%3.2d%% Completed", percent);
            FormMain->Label1->Caption = progress;
            FormMain->Refresh();
            FormMain->ProgressBar->Position = percent;
        }
    }
    FormMain->Label1->Caption = "Update Completed";
    FormMain->Close();
    return true;
}
