// The driver as a user's programs get it: the buses of this machine, chosen
// by a configuration that the programs read from their environment once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/windrvr/bus_usbip.h"
#include "platform/windrvr/windrvr.h"

namespace windrvr {

struct SystemConfig {
    bool libusb = true;                    // the USB devices of this machine
    std::string simulatedEeprom;           // set: a simulated oscilloscope, EEPROM in this file
    std::vector<UsbipServer> usbipServers; // the USB/IP bus, used only when some are named
};

// The environment: ROMWRITE_SIMULATE names the simulated oscilloscope's
// EEPROM file, ROMWRITE_USBIP the USB/IP servers ("host:port,..."); unset
// or empty, each is off. ROMWRITE_LIBUSB=off leaves this machine's own USB
// devices out (tests, and rehearsals that must not meet a real
// oscilloscope). A value that cannot be used is reported to `notices` and
// left at its default. The one place the environment is read.
SystemConfig configFromEnvironment(const NoticeSink& notices);

// The buses, in scan order: real devices first. A bus that cannot be
// brought up is reported to `notices` and left out.
std::vector<std::shared_ptr<Bus>> systemBuses(const SystemConfig& config,
                                              const NoticeSink& notices);

// Builds the driver over systemBuses() and installs it at "\\.\WINDRVR".
std::shared_ptr<Driver> installSystemDriver(const SystemConfig& config, const NoticeSink& notices);

}  // namespace windrvr
