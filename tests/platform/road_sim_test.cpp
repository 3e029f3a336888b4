// The road suite on the simulated road: scopes in process.
#include "platform/windrvr/bus_sim.h"
#include "tests/platform/road_suite.h"

namespace test {

INSTANTIATE_TEST_SUITE_P(
    Simulated, RoadTest,
    ::testing::Values(RoadFactory{"sim", [](std::vector<std::shared_ptr<sim::Scope>> scopes) {
                                      return std::make_shared<windrvr::SimBus>(std::move(scopes));
                                  }}),
    roadName);

}  // namespace test
