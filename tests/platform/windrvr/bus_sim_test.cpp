// The bus suite on the simulated bus: scopes in process.
#include "platform/windrvr/bus_sim.h"
#include "tests/platform/windrvr/bus_suite.h"

namespace test {

INSTANTIATE_TEST_SUITE_P(
    Simulated, BusTest,
    ::testing::Values(BusFactory{"sim", [](std::vector<std::shared_ptr<sim::Scope>> scopes) {
                                      return std::make_shared<windrvr::SimBus>(std::move(scopes));
                                  }}),
    busName);

}  // namespace test
