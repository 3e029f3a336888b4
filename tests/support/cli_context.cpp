/*
 * Supplies romwrite-cli's context for tests, passing device queries and selection to an in-process
 * driver when one is given and doing nothing, or returning nothing, when it is null.
 */
#include "tests/support/cli_context.h"

#include <algorithm>
#include <thread>

#include "tools/romwrite/usb.h"

namespace test {

CliContext::~CliContext() {
    // Clears any observer set through this context, so the driver holds none after the context is
    // gone.
    if (d_driver != nullptr) d_driver->observeTransfers({});
}

// A stop is seen when the test's flag is set or when the base context reports one.
bool CliContext::interrupted() { return (ctrlC != nullptr && ctrlC->load()) || cli::Context::interrupted(); }

// As a new process finds the driver: every device shown.
void CliContext::connect() {
    if (d_driver != nullptr) d_driver->selectDevice("");
}

std::vector<windrvr::ScannedDevice> CliContext::listDevices() {
    if (d_driver == nullptr) return {};
    // Only devices with the tool's USB vendor id and one of its product ids are listed.
    return d_driver->listDevices(USB::vendorId(), USB::productIds());
}

std::optional<windrvr::ScannedDevice> CliContext::deviceAt(const std::string& location) {
    return d_driver != nullptr ? d_driver->deviceAt(location) : std::nullopt;
}

void CliContext::selectDevice(const std::string& location) {
    if (d_driver != nullptr) d_driver->selectDevice(location);
}

void CliContext::observeTransfers(windrvr::TransferObserver observer) {
    if (d_driver != nullptr) d_driver->observeTransfers(std::move(observer));
}

void CliContext::awaitChange(cli::Clock::time_point deadline) {
    // Returns within 10 ms even when the deadline is later, checking for interruption each
    // millisecond; with a deadline 500 ms away it sleeps about 10 ms and lets the caller look
    // again.
    const auto until = std::min(deadline, cli::Clock::now() + std::chrono::milliseconds(10));
    while (!interrupted() && cli::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace test
