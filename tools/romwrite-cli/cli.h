// The command-line updater: the same image checks, fill and one-byte EEPROM
// writes as the window, with device choice, verify, backup, dry run, read
// out, verify only, a device list, JSON, and updates of several
// oscilloscopes at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/logind/inhibitor.h"
#include "platform/windrvr/windrvr.h"
#include "tools/common/journal.h"
#include "tools/romwrite-cli/options.h"
#include "tools/romwrite-cli/output.h"
#include "tools/romwrite-cli/signals.h"

namespace cli {

// What the program is given by its surroundings.
struct Context {
    explicit Context(Output& out) : output(out) {}

    Output& output;
    // Set from a signal handler; writes stop after the byte in flight.
    const std::atomic<bool>* interrupted = nullptr;
    // The signals that stop the program; while the EEPROM is written and
    // verified, SIGTERM and SIGHUP are held (null: none are).
    StopSignals* stopSignals = nullptr;
    // The journal of updates (disabled: none is kept), and why there is none
    // where there should be one (said as a warning by each update).
    Journal journal;
    std::string noJournal;
    // Asks logind to keep the machine awake; the lock is held while what it
    // returns lives (unset: none is asked for).
    std::function<std::unique_ptr<logind::Inhibitor>()> sleepLock;
    // Brings up the driver and sets the device functions below; called once,
    // by the modes that meet devices, before they do.
    std::function<void(Context&)> connect;
    // The oscilloscopes the driver shows now, both product identifiers.
    std::function<std::vector<windrvr::ScannedDevice>()> listDevices;
    // The device at this location whatever its identifiers (one that came
    // back under those of its new image), or nullopt.
    std::function<std::optional<windrvr::ScannedDevice>(const std::string& location)> deviceAt;
    // From now on the driver shows only the device at this location ("":
    // every device).
    std::function<void(const std::string& location)> selectDevice;
    // Returns once the devices may have changed, `deadline` has come or the
    // user has asked to stop; the one place that waits for devices to come
    // and go (a poll every 250 ms for now, USB/IP servers included).
    std::function<void(std::chrono::steady_clock::time_point deadline)> awaitChange;
    // Every transfer the driver serves is handed to this observer.
    std::function<void(windrvr::TransferObserver)> observeTransfers;
    // This program, to run one child per oscilloscope for --all.
    std::string self;
    // How many processors the machine has (--all's default --jobs is twice that).
    unsigned processors = 1;
};

// The context's device functions over `driver`, which outlives the context:
// both products' oscilloscopes, the device at a location, the choice of
// one, the transfers observed, the wait for a change.
void useDriver(Context& context, windrvr::Driver& driver);

// Scans the devices until `done` holds for them, `deadline` has come (none:
// no limit) or the user has asked to stop; the devices last scanned, and
// whether `done` held.
struct Scan {
    std::vector<windrvr::ScannedDevice> devices;
    bool done = false;
};
Scan scanUntil(Context& context, std::optional<Clock::time_point> deadline,
               const std::function<bool(const std::vector<windrvr::ScannedDevice>&)>& done);

// True once the user has asked the program to stop.
bool interrupted(const Context& context);

int run(const Options& options, Context& context);

}  // namespace cli
