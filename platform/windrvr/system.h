// The driver as a user's programs get it: the buses of this machine, chosen
// by a configuration that the programs read from their environment once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/windrvr/bus_usbip.h"
#include "platform/windrvr/windrvr.h"

namespace windrvr {

struct SystemConfig {
    bool libusb = true;                    // the USB devices of this machine
    std::string simulatedEeprom;           // set: a simulated oscilloscope, EEPROM in this file
    std::vector<UsbipServer> usbipServers; // the USB/IP bus, used only when some are named
    unsigned usbipInFlight = USBIP_DEFAULT_IN_FLIGHT;  // a queue's requests in flight there
    // Set: every transfer is recorded into this new file (bus_recorder.h);
    // `recordSetting` is what named it, for the messages.
    std::string recordFile;
    std::string recordSetting = "ROMWRITE_RECORD";
};

// The environment, read here and nowhere else:
// - ROMWRITE_SIMULATE names the simulated oscilloscope's EEPROM file;
// - ROMWRITE_USBIP the USB/IP servers ("host:port,host,...");
// - ROMWRITE_LIBUSB off, false, no or 0 (in any case) leaves this machine's
//   own USB devices out (tests, and rehearsals that must not meet a real
//   oscilloscope); on, true, yes or 1 keeps them;
// - ROMWRITE_USBIP_IN_FLIGHT how many requests of a queue the USB/IP bus
//   keeps in flight, 1 to USBIP_MAX_IN_FLIGHT (default
//   USBIP_DEFAULT_IN_FLIGHT);
// - ROMWRITE_RECORD a file to record every transfer of the run into (the
//   window program's; romwrite-cli names its own with --record).
// Unset or empty, each keeps its default: no simulated oscilloscope, no
// USB/IP server, this machine's devices, the default depth. Any other value
// that is not of its form is refused, since going on without it could meet
// the wrong device: it is reported to `notices` (BusNotice::badSetting)
// and nullopt is returned, before any bus is brought up.
// `usbipServers`, when given (a command line's), stand in for ROMWRITE_USBIP,
// which is then not read.
std::optional<SystemConfig> configFromEnvironment(
    const NoticeSink& notices, const std::optional<std::vector<UsbipServer>>& usbipServers = std::nullopt);

// The buses, in scan order: real devices first. A bus that cannot be
// brought up is reported to `notices` and left out; the simulated
// oscilloscope's file that cannot be used is a bad setting
// (BusNotice::badSetting), which a program must not go on without, and so
// is a recording file that cannot be created. With a recording, every bus
// is wrapped in a RecordingBus.
std::vector<std::shared_ptr<Bus>> systemBuses(const SystemConfig& config,
                                              const NoticeSink& notices);

// Builds the driver over systemBuses() and installs it at "\\.\WINDRVR".
std::shared_ptr<Driver> installSystemDriver(const SystemConfig& config, const NoticeSink& notices);

}  // namespace windrvr
