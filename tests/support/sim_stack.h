// The real stack below the program, in process: the driver stand-in at
// "\\.\WINDRVR" over simulated oscilloscopes that log what they see. Sleep
// is recorded, not slept.
#pragma once

#include <memory>
#include <vector>

#include "platform/windrvr/bus_sim.h"
#include "simulator/scope.h"
#include "tests/support/installed_driver.h"
#include "tests/support/recording_driver.h"

namespace test {

// How many transfers a test's oscilloscope remembers: more than any test
// makes.
constexpr size_t TEST_LOG_LIMIT = 1 << 20;

// An oscilloscope of the device model that logs what it sees.
inline std::shared_ptr<sim::Scope> makeScope(uint16_t productId = 0x0001) {
    return std::make_shared<sim::Scope>(productId, TEST_LOG_LIMIT);
}

class SimStack {
public:
    explicit SimStack(int scopes = 1, uint16_t productId = 0x0001);

    sim::Scope& scope(size_t i = 0) { return *d_scopes.at(i); }
    windrvr::SimBus& bus() { return *d_bus; }
    windrvr::Driver& driver() { return *d_driver; }
    const std::vector<DWORD>& sleeps() const { return d_sleeps.sleeps(); }

private:
    static std::vector<std::shared_ptr<sim::Scope>> makeScopes(int count, uint16_t productId);

    std::vector<std::shared_ptr<sim::Scope>> d_scopes;
    std::shared_ptr<windrvr::SimBus> d_bus;
    InstalledDriver d_driver;
    SleepRecorder d_sleeps;
};

}  // namespace test
