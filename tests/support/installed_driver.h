// The driver stand-in over the given buses, installed at "\\.\WINDRVR" for
// the lifetime of the object.
#pragma once

#include <memory>
#include <vector>

#include "platform/windrvr/windrvr.h"

namespace test {

class InstalledDriver {
public:
    explicit InstalledDriver(std::vector<std::shared_ptr<windrvr::Bus>> buses)
        : d_driver(std::make_shared<windrvr::Driver>(std::move(buses))) {
        windrvr::installDriver(d_driver);
    }
    explicit InstalledDriver(std::shared_ptr<windrvr::Bus> bus)
        : InstalledDriver(std::vector<std::shared_ptr<windrvr::Bus>>{std::move(bus)}) {}
    // A driver installed after this one stays.
    ~InstalledDriver() { win32::unregisterDriver(WD_DEVICE_NAME, d_driver.get()); }
    InstalledDriver(const InstalledDriver&) = delete;
    InstalledDriver& operator=(const InstalledDriver&) = delete;

    windrvr::Driver& operator*() { return *d_driver; }
    windrvr::Driver* operator->() { return d_driver.get(); }

private:
    std::shared_ptr<windrvr::Driver> d_driver;
};

}  // namespace test
