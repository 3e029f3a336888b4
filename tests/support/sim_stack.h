// The real stack below the program, in process: the driver stand-in at
// "\\.\WINDRVR" over simulated oscilloscopes. Sleep is recorded, not slept.
#pragma once

#include <memory>
#include <vector>

#include "platform/windrvr/bus_sim.h"
#include "platform/windrvr/windrvr.h"
#include "simulator/scope.h"
#include "tests/support/recording_driver.h"

namespace test {

class SimStack {
public:
    explicit SimStack(int scopes = 1, uint16_t productId = 0x0001);
    ~SimStack();

    sim::Scope& scope(size_t i = 0) { return *d_scopes.at(i); }
    windrvr::SimBus& bus() { return *d_bus; }
    windrvr::Driver& driver() { return *d_driver; }
    const std::vector<DWORD>& sleeps() const { return d_sleeps.sleeps(); }

private:
    std::vector<std::shared_ptr<sim::Scope>> d_scopes;
    std::shared_ptr<windrvr::SimBus> d_bus;
    std::shared_ptr<windrvr::Driver> d_driver;
    SleepRecorder d_sleeps;
};

}  // namespace test
