/*
 * Builds the scopes, then a bus over them, then the driver installed over that bus.
 */
#include "tests/support/sim_stack.h"

namespace test {

std::vector<std::shared_ptr<sim::Scope>> SimStack::makeScopes(int count, uint16_t productId) {
    std::vector<std::shared_ptr<sim::Scope>> scopes;
    for (int i = 0; i < count; ++i)
        scopes.push_back(std::make_shared<sim::Scope>(productId, TEST_LOG_LIMIT));
    return scopes;
}

// Members are initialised in declaration order, which matches these steps. The bus needs the
// scopes, and the driver needs the bus.
SimStack::SimStack(int scopes, uint16_t productId)
    : d_scopes(makeScopes(scopes, productId)),
      d_bus(std::make_shared<windrvr::SimBus>(d_scopes)),
      d_driver(d_bus) {}

}  // namespace test
