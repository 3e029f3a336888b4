#include "platform/windrvr/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/usb_windriver.h"
#include "platform/windrvr/bus_libusb.h"
#include "platform/windrvr/bus_sim.h"
#include "platform/windrvr/bus_usbip.h"

namespace windrvr {
namespace {

// A simulated oscilloscope whose EEPROM lives in a file: loaded at start
// (0xFF where the file has no byte), every write in the file before its
// transfer is answered.
class FileBackedSimBus : public SimBus {
public:
    static std::shared_ptr<Bus> open(const char* path) {
        const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "romwrite: simulated oscilloscope: %s: %s\n", path,
                         std::strerror(errno));
            return nullptr;
        }
        auto scope = std::make_shared<sim::Scope>();
        std::array<uint8_t, sim::EEPROM_SIZE> contents;
        contents.fill(0xFF);
        const ssize_t got = ::pread(fd, contents.data(), contents.size(), 0);
        if (got < 0) {
            std::fprintf(stderr, "romwrite: simulated oscilloscope: %s: %s\n", path,
                         std::strerror(errno));
            ::close(fd);
            return nullptr;
        }
        scope->setEeprom(contents);
        if (got < static_cast<ssize_t>(contents.size()) &&
            ::pwrite(fd, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size())) {
            std::fprintf(stderr, "romwrite: simulated oscilloscope: %s: cannot write\n", path);
            ::close(fd);
            return nullptr;
        }
        return std::make_shared<FileBackedSimBus>(scope, fd);
    }

    FileBackedSimBus(std::shared_ptr<sim::Scope> scope, int fd) : SimBus({scope}), d_fd(fd) {
        scope->onEepromWrite([fd](uint16_t address, std::span<const uint8_t> bytes) {
            if (::pwrite(fd, bytes.data(), bytes.size(), address) !=
                static_cast<ssize_t>(bytes.size()))
                std::fprintf(stderr, "romwrite: simulated oscilloscope: EEPROM file write failed\n");
        });
    }
    ~FileBackedSimBus() override { ::close(d_fd); }

private:
    int d_fd;
};

}  // namespace

std::vector<std::shared_ptr<Bus>> systemRoads() {
    std::vector<std::shared_ptr<Bus>> roads;
    if (auto road = LibusbBus::create()) roads.push_back(road);
    if (const char* path = std::getenv("ROMWRITE_SIMULATE"); path != nullptr && *path != '\0')
        if (auto road = FileBackedSimBus::open(path)) roads.push_back(road);
    if (auto servers = usbipServersFromEnvironment(); !servers.empty())
        roads.push_back(std::make_shared<UsbipBus>(std::move(servers)));
    return roads;
}

std::shared_ptr<Driver> installSystemDriver() {
    auto driver = std::make_shared<Driver>(systemRoads());
    installDriver(driver);
    return driver;
}

std::vector<std::string> describeDevices(Driver& driver) {
    std::vector<std::string> lines;
    for (const uint16_t product : {TARVIC7_PRODUCT_ID, TARVIC7_PRODUCT_ID_2}) {
        for (const ScannedDevice& d : driver.listDevices(TARVIC7_VENDOR_ID, product)) {
            char line[64];
            std::snprintf(line, sizeof(line), "%04x:%04x  ", d.vendorId, d.productId);
            lines.push_back(line + d.location);
        }
    }
    return lines;
}

}  // namespace windrvr
