#include "platform/usb/usb.h"

namespace usb {

const char* usbStatusText(UsbStatus status) {
    switch (status) {
    case UsbStatus::ok: return "done";
    case UsbStatus::stall: return "refused by the device";
    case UsbStatus::timeout: return "no answer in time";
    case UsbStatus::gone: return "device gone";
    case UsbStatus::access: return "access denied";
    case UsbStatus::busy: return "in use by another program or client";
    case UsbStatus::invalid: return "invalid request";
    case UsbStatus::io: return "input/output error";
    }
    return "unknown status";
}

const char* usbStatusName(UsbStatus status) {
    switch (status) {
    case UsbStatus::ok: return "ok";
    case UsbStatus::stall: return "stall";
    case UsbStatus::timeout: return "timeout";
    case UsbStatus::gone: return "gone";
    case UsbStatus::access: return "access";
    case UsbStatus::busy: return "busy";
    case UsbStatus::invalid: return "invalid";
    case UsbStatus::io: return "io";
    }
    return "unknown";
}

}  // namespace usb
