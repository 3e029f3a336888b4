// The road suite on the libusb road: the model's scopes behind emulated
// usbfs device nodes, reached through the real libusb.
#include "tests/platform/road_suite.h"
#include "tests/platform/umockdev_scope.h"

namespace test {

INSTANTIATE_TEST_SUITE_P(Libusb, RoadTest,
                         ::testing::Values(RoadFactory{
                             "libusb", [](std::vector<std::shared_ptr<sim::Scope>> scopes) {
                                 return makeEmulatedRoad(std::move(scopes));
                             }}),
                         roadName);

}  // namespace test
