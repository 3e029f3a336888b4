// What every USB road must do behind the driver stand-in, checked through the
// program's own door: CreateFileA("\\.\WINDRVR") and literal driver records.
// A road joins by giving a factory and instantiating the suite:
//   INSTANTIATE_TEST_SUITE_P(Usbip, RoadTest, ::testing::Values(RoadFactory{...}),
//                            roadName);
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

namespace test {

struct RoadFactory {
    std::string name;
    // A bus that reaches these scopes by the road, attached and ready to scan.
    std::function<std::shared_ptr<windrvr::Bus>(std::vector<std::shared_ptr<sim::Scope>> scopes)>
        make;
};

std::string roadName(const ::testing::TestParamInfo<RoadFactory>& info);
inline void PrintTo(const RoadFactory& road, std::ostream* os) { *os << road.name; }

// One transfer record's answer as the caller reads it back.
struct TransferResult {
    BOOL result;           // DeviceIoControl's
    uint32_t transferred;  // offset 28
    uint32_t success;      // offset 40
};

class RoadTest : public ::testing::TestWithParam<RoadFactory> {
protected:
    void TearDown() override;

    // Creates `count` scopes, the road to them and the stand-in over it.
    void plug(size_t count = 1, uint16_t productId = 0x0001);
    sim::Scope& scope(size_t i = 0) { return *d_scopes.at(i); }

    // One request on a handle of its own, as the driver connection sends it.
    static BOOL ioControl(uint32_t code, std::vector<uint8_t>& record);
    static std::vector<uint32_t> scan(uint16_t vendorId, uint16_t productId);
    // The registration record as answered.
    static std::vector<uint8_t> registerRecord(uint32_t scanId);
    // Scans for product 1 and registers the first device; its log cleared.
    uint32_t registerFirst();
    static TransferResult transfer(uint32_t handle, uint32_t pipe, uint32_t read, uint32_t options,
                                   uint8_t* buffer, uint32_t count, uint32_t timeout,
                                   const windrvr::UsbSetup& setup);
    static TransferResult control(uint32_t handle, const windrvr::UsbSetup& setup, uint8_t* buffer,
                                  uint32_t count, uint32_t timeout = 500);

private:
    std::vector<std::shared_ptr<sim::Scope>> d_scopes;
    std::shared_ptr<windrvr::Bus> d_bus;
};

}  // namespace test
