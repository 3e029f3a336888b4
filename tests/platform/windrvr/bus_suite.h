// What every USB bus must do behind the driver stand-in, checked through the
// program's own door: CreateFileA("\\.\WINDRVR") and literal driver records.
// A bus joins by giving a factory and instantiating the suite:
//   INSTANTIATE_TEST_SUITE_P(Usbip, BusTest, ::testing::Values(BusFactory{...}),
//                            busName);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/windrvr/bus.h"
#include "platform/windrvr/windrvr.h"
#include "simulator/scope.h"
#include "tests/support/driver_records.h"
#include "tests/support/installed_driver.h"

namespace test {

struct BusFactory {
    std::string name;
    // A bus that reaches these scopes by the bus, attached and ready to scan.
    std::function<std::shared_ptr<windrvr::Bus>(std::vector<std::shared_ptr<sim::Scope>> scopes)>
        make;
};

std::string busName(const ::testing::TestParamInfo<BusFactory>& info);
inline void PrintTo(const BusFactory& bus, std::ostream* os) { *os << bus.name; }

class BusTest : public ::testing::TestWithParam<BusFactory> {
protected:
    void TearDown() override;

    // Creates `count` scopes, the bus to them and the stand-in over it.
    void plug(size_t count = 1, uint16_t productId = 0x0001);
    // One scope per product identifier, in this order.
    void plug(const std::vector<uint16_t>& productIds);
    sim::Scope& scope(size_t i = 0) { return *d_scopes.at(i); }
    windrvr::Bus& bus() { return *d_bus; }
    windrvr::Driver& driver() { return **d_driver; }

    // Scans for product 1 and registers the only device; its log cleared.
    uint32_t registerFirst();

private:
    std::vector<std::shared_ptr<sim::Scope>> d_scopes;
    std::shared_ptr<windrvr::Bus> d_bus;
    std::unique_ptr<InstalledDriver> d_driver;
};

}  // namespace test
