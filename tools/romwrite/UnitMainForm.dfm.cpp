// The main window as designed: positions and sizes in pixels at 96 dpi.
#include "platform/vcl/design.h"
#include "tools/romwrite/UnitMainForm.h"

// The static design is built on the first call, and the same object is returned on every call
// after it.
template <>
const vcl::FormDesign<TFormMain>& vcl::formDesign<TFormMain>() {
    using F = TFormMain;
    // Tab order runs File Open, then the edit box, then F/W Update, then the progress bar. Label1
    // starts hidden: Button1Click hides it again and updateFirmware shows it. The edit box's
    // onEnter is also Button2Click. When the box gets the focus while g_fileName is already set,
    // the update starts, just as it does on Enter or the update button. The progress bar's 0 to
    // 100 range is the percentage that updateFirmware writes into Position.
    static const FormDesign<F> design{
        .name = "FormMain",
        .left = 543,
        .top = 695,
        .clientWidth = 345,
        .clientHeight = 106,
        .caption = "DSO F/W Update Utility",
        .borderStyle = bsDialog,
        .color = clBtnFace,
        .font = {"MS Sans Serif", -11},
        .onCreate = &F::FormCreate,
        .onActivate = &F::FormActivate,
        .components = {
            ProgressBarDesign<F>{.field = &F::ProgressBar, .name = "ProgressBar",
                                 .bounds = {16, 8, 313, 17},
                                 .min = 0, .max = 100, .position = 0, .tabOrder = 3},
            LabelDesign<F>{.field = &F::Label1, .name = "Label1",
                           .bounds = {232, 29, 73, 13},
                           .caption = "  0% Completed", .visible = false},
            ButtonDesign<F>{.field = &F::Button1, .name = "Button1",
                            .bounds = {16, 32, 75, 25},
                            .caption = "File Open", .tabOrder = 0,
                            .onClick = &F::Button1Click},
            ButtonDesign<F>{.field = &F::Button2, .name = "Button2",
                            .bounds = {104, 32, 75, 25},
                            .caption = "F/W Update", .tabOrder = 2,
                            .onClick = &F::Button2Click},
            EditDesign<F>{.field = &F::Edit1, .name = "Edit1",
                          .bounds = {8, 72, 329, 21},
                          .text = "", .tabOrder = 1,
                          .onChange = &F::Edit1Change,
                          .onEnter = &F::Button2Click,
                          .onKeyUp = &F::Edit1KeyUp},
            OpenDialogDesign<F>{.field = &F::OpenDialog1, .name = "OpenDialog1",
                                .defaultExt = "iic", .fileName = "*.iic",
                                .initialDir = "."},
        },
    };
    return design;
}

// Built here, where the design's template is seen.
template void vcl::loadDesign<TFormMain>(TFormMain&, const vcl::FormDesign<TFormMain>&);
