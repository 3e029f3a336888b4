// What every USB bus must do behind the driver stand-in, checked through the
// program's own door: CreateFileA("\\.\WINDRVR") and literal driver records.
// A bus joins by giving a factory and instantiating the suite:
//   INSTANTIATE_TEST_SUITE_P(Usbip, BusTest, ::testing::Values(BusFactory{...}),
//                            busName);
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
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

// A queue of control transfers through the driver: what it answered, and
// each result as it was handed on.
struct QueueRun {
    windrvr::QueueOutcome outcome;
    std::vector<std::pair<size_t, windrvr::ControlResult>> results;
};
QueueRun runQueue(windrvr::Driver& driver, uint32_t handle,
                  std::span<const windrvr::ControlRequest> requests,
                  std::function<bool()> stop = {});

// One D1 write per byte: bytes[i] to address first + i, with the vendor
// request's own packet (which announces 64 bytes).
std::vector<windrvr::ControlRequest> eepromWrites(uint16_t first, std::vector<uint8_t>& bytes,
                                                  uint32_t timeoutMs = 500);

// What must hold after any queue, however it ended: a result for every
// request sent, once each and in request order; an outcome that adds them
// up; and an EEPROM (`before` -> `after`) that holds exactly the D1 writes
// acknowledged, and for each of unknown fate either byte.
void expectTruth(const QueueRun& run, std::span<const windrvr::ControlRequest> requests,
                 const std::array<uint8_t, sim::EEPROM_SIZE>& before,
                 const std::array<uint8_t, sim::EEPROM_SIZE>& after);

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
