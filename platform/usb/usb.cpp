/*
 * Turns a transfer outcome into text for people, a short name for logs, and a negated Linux errno
 * for URB status fields, and maps a received URB status back to an outcome.
 */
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
    // Reached only for a value outside the named outcomes, such as one cast from an integer.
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

int32_t urbStatusOf(UsbStatus status) {
    switch (status) {
    case UsbStatus::ok: return 0;
    case UsbStatus::stall: return -ERR_EPIPE;
    case UsbStatus::timeout: return -ERR_ETIMEDOUT;
    case UsbStatus::gone: return -ERR_ESHUTDOWN;
    case UsbStatus::invalid: return -ERR_EINVAL;
    // access, busy and io have no errno of their own, so all go out as -EPROTO, which usbStatusOf
    // reads back as io: a busy result reaches the peer as io.
    default: return -ERR_EPROTO;
    }
}

// Compared as received: a hostile value such as INT32_MIN cannot be negated.
UsbStatus usbStatusOf(int32_t urbStatus) {
    if (urbStatus == 0) return UsbStatus::ok;
    if (urbStatus == -ERR_EPIPE) return UsbStatus::stall;
    if (urbStatus == -ERR_ETIMEDOUT) return UsbStatus::timeout;
    if (urbStatus == -ERR_EINVAL) return UsbStatus::invalid;
    // Both -ENODEV and -ESHUTDOWN mean the device left, so gone survives a round trip through
    // urbStatusOf.
    if (urbStatus == -ERR_ENODEV || urbStatus == -ERR_ESHUTDOWN) return UsbStatus::gone;
    return UsbStatus::io;
}

}  // namespace usb
