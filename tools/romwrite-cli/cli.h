// The command-line updater: the same image checks, fill and one-byte EEPROM
// writes as the window, with device choice, verify, backup, dry run, read
// out, verify only, a device list, JSON, and updates of several
// oscilloscopes at once.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/windrvr/windrvr.h"
#include "tools/romwrite-cli/options.h"
#include "tools/romwrite-cli/output.h"

namespace cli {

// What the program is given by its surroundings.
struct Context {
    explicit Context(Output& out) : output(out) {}

    Output& output;
    // Set from a signal handler; writes stop after the byte in flight.
    const std::atomic<bool>* interrupted = nullptr;
    // Brings up the driver and sets the device functions below; called once,
    // by the modes that meet devices, before they do.
    std::function<void(Context&)> connect;
    // The oscilloscopes the driver shows now, both product identifiers.
    std::function<std::vector<windrvr::ScannedDevice>()> listDevices;
    // From now on the driver shows only the device at this location.
    std::function<void(const std::string& location)> selectDevice;
    // Every transfer the driver serves is handed to this observer.
    std::function<void(windrvr::TransferObserver)> observeTransfers;
    // This program, to run one child per oscilloscope for --all.
    std::string self;
    // How many processors the machine has (--all's default --jobs is twice that).
    unsigned processors = 1;
};

// The context's device functions over `driver`, which outlives the context:
// both products' oscilloscopes, the choice of one, the transfers observed.
void useDriver(Context& context, windrvr::Driver& driver);

// True once the user has asked the program to stop.
bool interrupted(const Context& context);

int run(const Options& options, Context& context);

}  // namespace cli
