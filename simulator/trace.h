// One line per transfer, as the programs that serve the device model write
// their --trace file: direction, endpoint, the 8 setup bytes (zero for bulk),
// the data in hex ("-" for none), the status.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/usb/usb.h"

namespace sim {

// `endpoint` with its direction bit; `shown` is what went out (OUT) or came
// back (IN).
std::string traceLine(uint8_t endpoint, const usb::UsbSetup& setup,
                      std::span<const uint8_t> shown, usb::UsbStatus status);

}  // namespace sim
