#include "platform/windrvr/system.h"

#include <cstdlib>

#include "platform/windrvr/bus_libusb.h"
#include "platform/windrvr/bus_sim.h"
#include "simulator/eeprom_file.h"

namespace windrvr {
namespace {

constexpr char SIMULATE_VARIABLE[] = "ROMWRITE_SIMULATE";
constexpr char USBIP_VARIABLE[] = "ROMWRITE_USBIP";
constexpr char LIBUSB_VARIABLE[] = "ROMWRITE_LIBUSB";

// A simulated oscilloscope whose EEPROM lives in a file.
class FileBackedSimBus : public SimBus {
public:
    FileBackedSimBus(std::shared_ptr<sim::Scope> scope, std::unique_ptr<sim::EepromFile> file)
        : SimBus({std::move(scope)}), d_file(std::move(file)) {}

private:
    std::unique_ptr<sim::EepromFile> d_file;  // unhooked before the base lets the scope go
};

void report(const NoticeSink& notices, BusNotice notice) {
    if (notices) notices(notice);
}

}  // namespace

SystemConfig configFromEnvironment(const NoticeSink& notices) {
    SystemConfig config;
    if (const char* libusb = std::getenv(LIBUSB_VARIABLE); libusb != nullptr) {
        const std::string value = libusb;
        if (value == "off" || value == "0")
            config.libusb = false;
        else if (value != "on" && value != "1" && !value.empty())
            report(notices, {BusNotice::badSetting, LIBUSB_VARIABLE, 0, 0, UsbStatus::invalid,
                             "\"" + value + "\" is neither on nor off; the USB devices of this "
                             "machine are used"});
    }
    if (const char* path = std::getenv(SIMULATE_VARIABLE); path != nullptr)
        config.simulatedEeprom = path;
    if (const char* text = std::getenv(USBIP_VARIABLE); text != nullptr) {
        std::string error;
        if (auto servers = parseUsbipServers(text, error))
            config.usbipServers = std::move(*servers);
        else
            report(notices, {BusNotice::badSetting, USBIP_VARIABLE, 0, 0, UsbStatus::invalid,
                             error + "; the USB/IP bus is off"});
    }
    return config;
}

std::vector<std::shared_ptr<Bus>> systemBuses(const SystemConfig& config,
                                              const NoticeSink& notices) {
    std::vector<std::shared_ptr<Bus>> buses;
    if (config.libusb)
        if (auto bus = LibusbBus::create(notices)) buses.push_back(bus);
    if (!config.simulatedEeprom.empty()) {
        auto scope = std::make_shared<sim::Scope>();
        std::string error;
        if (auto file = sim::EepromFile::open(config.simulatedEeprom, *scope, error))
            buses.push_back(std::make_shared<FileBackedSimBus>(scope, std::move(file)));
        else
            report(notices, {BusNotice::badSetting, SIMULATE_VARIABLE, 0, 0, UsbStatus::invalid,
                             error + "; no simulated oscilloscope"});
    }
    if (!config.usbipServers.empty())
        buses.push_back(std::make_shared<UsbipBus>(config.usbipServers, notices));
    return buses;
}

std::shared_ptr<Driver> installSystemDriver(const SystemConfig& config, const NoticeSink& notices) {
    auto driver = std::make_shared<Driver>(systemBuses(config, notices));
    installDriver(driver);
    return driver;
}

}  // namespace windrvr
