// Grabs the window half-way through an update of a simulated oscilloscope,
// for the README: romwrite_screenshot docs/romwrite-window.png
#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <cstdio>
#include <fstream>
#include <vector>

#include "tests/support/device_rig.h"
#include "tests/support/dialog_script.h"
#include "tools/romwrite/UnitMainForm.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s out.png\n", argv[0]);
        return 2;
    }
    // A 6000-byte image of 0x11 with a first byte of 0xB2, written to a fixed path that the
    // scripted file dialog then answers with.
    const char* image = "/tmp/firmware.iic";
    std::vector<char> bytes(6000, 0x11);
    bytes[0] = static_cast<char>(0xB2);
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    test::DeviceRig device;
    test::DialogScript dialogs;
    dialogs.fileAnswers = {image};
    Application->Initialize();
    Application->CreateForm(&FormMain);
    FormMain->Show();
    QApplication::processEvents();
    FormMain->Button1Click(FormMain->Button1);

    bool saved = false;
    // Called on every form refresh; it grabs the window only once, the first time the label reads
    // " 42% Completed", and saved keeps later refreshes from grabbing again.
    TForm::setRefreshListener([&](TForm&) {
        if (saved || FormMain->Label1->Caption.get() != AnsiString(" 42% Completed")) return;
        FormMain->ProgressBar->Position = 42;  // as the step leaves it
        saved = FormMain->widget()->grab().save(argv[1]);
    });
    // The listener above fires during this call, while the update steps through its percentages.
    updateFirmware(g_fileName);
    g_usb.close();
    // Exits 1 when the label never showed 42% or when saving the PNG failed.
    return saved ? 0 : 1;
}
