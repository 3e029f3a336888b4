// The program entry.
#include "platform/vcl/vcl.h"
#include "platform/win32/winuser.h"
#include "tools/romwrite/UnitMainForm.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    try {
        Application->Initialize();
        Application->CreateForm(&FormMain);
        Application->Run();
    } catch (Exception& exception) {
        // An exception from any of the three steps is shown in a box, and the entry returns 0
        // either way.
        Application->ShowException(&exception);
    }
    return 0;
}
