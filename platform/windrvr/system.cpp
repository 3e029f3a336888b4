/*
 * Turns the program's environment into a SystemConfig and builds the buses it names: libusb, a
 * simulated scope whose EEPROM is kept in a file, and USB/IP servers, all optionally wrapped by a
 * transfer recorder. configFromEnvironment checks every variable, reports each bad value to the
 * notice sink, and returns nullopt if any was bad. systemBuses builds from a config, and
 * installSystemDriver hands those buses to a new Driver and installs it.
 */
#include "platform/windrvr/system.h"

#include <cstdlib>

#include "platform/windrvr/bus_libusb.h"
#include "platform/windrvr/bus_recorder.h"
#include "platform/windrvr/bus_sim.h"
#include "platform/windrvr/settings.h"
#include "simulator/eeprom_file.h"

namespace windrvr {
namespace {

constexpr char SIMULATE_VARIABLE[] = "ROMWRITE_SIMULATE";
constexpr char USBIP_VARIABLE[] = "ROMWRITE_USBIP";
constexpr char LIBUSB_VARIABLE[] = "ROMWRITE_LIBUSB";
constexpr char IN_FLIGHT_VARIABLE[] = "ROMWRITE_USBIP_IN_FLIGHT";
constexpr char RECORD_VARIABLE[] = "ROMWRITE_RECORD";

// A simulated oscilloscope whose EEPROM lives in a file.
class FileBackedSimBus : public SimBus {
public:
    FileBackedSimBus(std::shared_ptr<sim::Scope> scope, std::unique_ptr<sim::EepromFile> file)
        : SimBus({std::move(scope)}), d_file(std::move(file)) {}

private:
    // As a member, d_file is destroyed before the SimBus base, which is what the ordering needs.
    std::unique_ptr<sim::EepromFile> d_file;  // unhooked before the base lets the scope go
};

void report(const NoticeSink& notices, BusNotice notice) {
    if (notices) notices(notice);
}

}  // namespace

std::optional<SystemConfig> configFromEnvironment(
    const NoticeSink& notices, const std::optional<std::vector<UsbipServer>>& usbipServers) {
    SystemConfig config;
    bool refused = false;
    // Each bad variable is reported as a badSetting notice and marks the config refused, but
    // reading goes on, so one run reports them all.
    auto refuse = [&](const char* variable, std::string reason) {
        report(notices, {BusNotice::badSetting, variable, 0, 0, UsbStatus::invalid, std::move(reason)});
        refused = true;
    };
    // The value, or empty when unset.
    auto read = [](const char* variable) {
        // An unset variable and one set to empty read the same, so both keep the default.
        const char* value = std::getenv(variable);
        return std::string(value != nullptr ? value : "");
    };

    // The libusb default changes only when the variable is set: "YES" turns it on, while "maybe"
    // is refused.
    if (const std::string value = read(LIBUSB_VARIABLE); !value.empty()) {
        if (const std::optional<bool> on = switchValue(value))
            config.libusb = *on;
        else
            refuse(LIBUSB_VARIABLE, "\"" + value + "\" is neither on nor off (on, true, yes, 1 or off, "
                                    "false, no, 0)");
    }
    config.simulatedEeprom = read(SIMULATE_VARIABLE);
    config.recordFile = read(RECORD_VARIABLE);
    // Servers passed by the caller take precedence, and ROMWRITE_USBIP is then not read at all.
    if (usbipServers) {
        config.usbipServers = *usbipServers;
    } else if (const std::string text = read(USBIP_VARIABLE); !text.empty()) {
        std::string error;
        if (auto servers = parseUsbipServers(text, error))
            config.usbipServers = std::move(*servers);
        else
            refuse(USBIP_VARIABLE, error);
    }
    if (const std::string text = read(IN_FLIGHT_VARIABLE); !text.empty()) {
        // "32" is taken, while "0" or "300" are refused as outside 1 to USBIP_MAX_IN_FLIGHT (256).
        if (const auto depth = numberFrom(text, 1, USBIP_MAX_IN_FLIGHT))
            config.usbipInFlight = *depth;
        else
            refuse(IN_FLIGHT_VARIABLE, "\"" + text + "\" is not a number from 1 to " +
                                           std::to_string(USBIP_MAX_IN_FLIGHT));
    }
    if (refused) return std::nullopt;
    return config;
}

std::vector<std::shared_ptr<Bus>> systemBuses(const SystemConfig& config,
                                              const NoticeSink& notices) {
    std::vector<std::shared_ptr<Bus>> buses;
    bool refused = false;
    if (config.libusb)
        if (auto bus = LibusbBus::create(notices)) buses.push_back(bus);
    if (!config.simulatedEeprom.empty()) {
        auto scope = std::make_shared<sim::Scope>();
        std::string error;
        // The file is opened against the scope; on failure the error is reported, and `refused`
        // keeps the recording's file from being made.
        if (auto file = sim::EepromFile::open(config.simulatedEeprom, *scope, error)) {
            buses.push_back(std::make_shared<FileBackedSimBus>(scope, std::move(file)));
        } else {
            report(notices, {BusNotice::badSetting, SIMULATE_VARIABLE, 0, 0, UsbStatus::invalid, error});
            refused = true;
        }
    }
    // The UsbipBus gets its default resolver, the system's.
    if (!config.usbipServers.empty())
        buses.push_back(std::make_shared<UsbipBus>(config.usbipServers, notices, config.usbipInFlight));
    // The recording's file is made only for a program that goes on.
    if (config.recordFile.empty() || refused) return buses;
    std::string error;
    auto file = usbmon::CaptureWriter::create(config.recordFile, error);
    if (!file) {
        // A capture file that cannot be made is reported under config.recordSetting, and the buses
        // are returned without a recorder.
        report(notices, {BusNotice::badSetting, config.recordSetting, 0, 0, UsbStatus::invalid, error});
        return buses;
    }
    // Every bus is wrapped with the one shared TransferRecorder.
    return recordBuses(std::move(buses),
                       std::make_shared<TransferRecorder>(std::move(file), config.recordFile, notices));
}

std::shared_ptr<Driver> installSystemDriver(const SystemConfig& config, const NoticeSink& notices) {
    auto driver = std::make_shared<Driver>(systemBuses(config, notices));
    installDriver(driver);
    return driver;
}

}  // namespace windrvr
