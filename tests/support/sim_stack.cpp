#include "tests/support/sim_stack.h"

namespace test {

SimStack::SimStack(int scopes, uint16_t productId) {
    for (int i = 0; i < scopes; ++i) d_scopes.push_back(std::make_shared<sim::Scope>(productId));
    d_bus = std::make_shared<windrvr::SimBus>(d_scopes);
    d_driver = std::make_shared<windrvr::Driver>(std::vector<std::shared_ptr<windrvr::Bus>>{d_bus});
    windrvr::installDriver(d_driver);
}

SimStack::~SimStack() { windrvr::removeDriver(); }

}  // namespace test
