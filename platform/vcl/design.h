// A form's design, declared in one place the way a form file is: the form's
// own settings, then its components in creation order with their settings,
// tab order and the handlers their events are bound to. A form class F makes
// its design known by defining vcl::formDesign<F>().
#pragma once

#include <algorithm>
#include <variant>
#include <vector>

#include "platform/vcl/vcl.h"

namespace vcl {

// A pointer to a member function of the form class F. detail::bind turns it into the control's
// event, called on the form object given to loadDesign.
template <class F>
using Handler = void (F::*)(TObject* Sender);
template <class F>
using KeyHandler = void (F::*)(TObject* Sender, WORD& Key, TShiftState Shift);

// Assigned by detail::place to the control's Left, Top, Width and Height, in that order.
struct Bounds {
    int left, top, width, height;
};

template <class F>
struct ButtonDesign {
    // Where loadDesign stores the new control inside the form object. A null handler below leaves
    // the event unset.
    TButton* F::*field;
    const char* name;
    Bounds bounds;
    const char* caption;
    int tabOrder;
    Handler<F> onClick = nullptr;
};

template <class F>
struct EditDesign {
    TEdit* F::*field;
    const char* name;
    Bounds bounds;
    const char* text;
    int tabOrder;
    Handler<F> onChange = nullptr;
    Handler<F> onEnter = nullptr;
    KeyHandler<F> onKeyUp = nullptr;
};

template <class F>
struct LabelDesign {
    TLabel* F::*field;
    const char* name;
    Bounds bounds;
    const char* caption;
    bool visible = true;
};

template <class F>
struct ProgressBarDesign {
    // The defaults give a bar from 0 to 100 standing at 0, with tab order -1 when no value is
    // given.
    TProgressBar* F::*field;
    const char* name;
    Bounds bounds;
    int min = 0, max = 100, position = 0;
    int tabOrder = -1;
};

template <class F>
struct OpenDialogDesign {
    // A dialog gets no bounds and no tab order; loadDesign sets only its name and file settings.
    TOpenDialog* F::*field;
    const char* name;
    const char* defaultExt;
    const char* fileName;
    const char* initialDir;
};

// Components are created in the order of FormDesign::components, and each is stored in its field
// before the next is made.
template <class F>
using ComponentDesign = std::variant<ButtonDesign<F>, EditDesign<F>, LabelDesign<F>,
                                     ProgressBarDesign<F>, OpenDialogDesign<F>>;

template <class F>
struct FormDesign {
    const char* name;
    int left, top;
    int clientWidth, clientHeight;
    const char* caption;
    TBorderStyle borderStyle;
    TColor color;
    TFont font;
    Handler<F> onCreate = nullptr;
    Handler<F> onActivate = nullptr;
    std::vector<ComponentDesign<F>> components;
};

namespace detail {

template <class F>
TNotifyEvent bind(F& form, Handler<F> handler) {
    // A null handler gives an empty event. Otherwise the lambda holds a reference to the form, so
    // the form must outlive the control whose event it is.
    if (handler == nullptr) return {};
    return [&form, handler](TObject* sender) { (form.*handler)(sender); };
}

template <class F>
TKeyEvent bind(F& form, KeyHandler<F> handler) {
    if (handler == nullptr) return {};
    return [&form, handler](TObject* sender, WORD& key, TShiftState shift) {
        (form.*handler)(sender, key, shift);
    };
}

// Sets the name before the position and size.
inline void place(TControl& control, const char* name, const Bounds& b) {
    control.Name = name;
    control.Left = b.left;
    control.Top = b.top;
    control.Width = b.width;
    control.Height = b.height;
}

}  // namespace detail

// Builds the form from its design. Events are bound last, so setting the
// designed values raises none of them.
template <class F>
void loadDesign(F& form, const FormDesign<F>& design) {
    form.Name = design.name;
    form.Caption = design.caption;
    form.BorderStyle = design.borderStyle;
    form.Color = design.color;
    form.Font = design.font;
    form.ClientWidth = design.clientWidth;
    form.ClientHeight = design.clientHeight;
    form.Left = design.left;
    form.Top = design.top;

    // Handlers are collected here and attached only after every component exists and tab order is
    // applied. Each lambda copies its design entry and the control pointer, so it stays valid
    // after the visit returns.
    std::vector<std::function<void()>> bindings;
    for (const ComponentDesign<F>& component : design.components) {
        std::visit(
            [&](const auto& d) {
                using D = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<D, ButtonDesign<F>>) {
                    // The form is passed as owner, and the pointer is written into the form's
                    // member before any property is set.
                    TButton* c = form.*d.field = new TButton(&form);
                    detail::place(*c, d.name, d.bounds);
                    c->Caption = d.caption;
                    c->TabOrder = d.tabOrder;
                    bindings.push_back([&form, c, d] { c->OnClick = detail::bind(form, d.onClick); });
                } else if constexpr (std::is_same_v<D, EditDesign<F>>) {
                    TEdit* c = form.*d.field = new TEdit(&form);
                    detail::place(*c, d.name, d.bounds);
                    c->Text = d.text;
                    c->TabOrder = d.tabOrder;
                    bindings.push_back([&form, c, d] {
                        c->OnChange = detail::bind(form, d.onChange);
                        c->OnEnter = detail::bind(form, d.onEnter);
                        c->OnKeyUp = detail::bind(form, d.onKeyUp);
                    });
                } else if constexpr (std::is_same_v<D, LabelDesign<F>>) {
                    TLabel* c = form.*d.field = new TLabel(&form);
                    detail::place(*c, d.name, d.bounds);
                    c->Caption = d.caption;
                    c->Visible = d.visible;
                } else if constexpr (std::is_same_v<D, ProgressBarDesign<F>>) {
                    TProgressBar* c = form.*d.field = new TProgressBar(&form);
                    detail::place(*c, d.name, d.bounds);
                    c->Min = d.min;
                    c->Max = d.max;
                    c->Position = d.position;
                    c->TabOrder = d.tabOrder;
                } else {
                    TOpenDialog* c = form.*d.field = new TOpenDialog(&form);
                    c->Name = d.name;
                    c->DefaultExt = d.defaultExt;
                    c->FileName = d.fileName;
                    c->InitialDir = d.initialDir;
                }
            },
            component);
    }
    // Runs after all components are created, so every TabOrder set above is in place, and before
    // any handler is bound.
    form.applyTabOrder();
    for (const auto& b : bindings) b();
    // The form's own events are bound last of all, after every control's.
    form.OnCreate = detail::bind(form, design.onCreate);
    form.OnActivate = detail::bind(form, design.onActivate);
}

}  // namespace vcl
