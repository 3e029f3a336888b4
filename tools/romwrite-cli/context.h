// What romwrite-cli is given by its surroundings: its output, the signals
// that stop it, the journal, the sleep lock, and the oscilloscopes as the
// driver shows them. The one seam between the command line and the
// machine: main() gives it the machine's, the tests a fake over simulated
// oscilloscopes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/logind/inhibitor.h"
#include "platform/windrvr/windrvr.h"
#include "tools/common/journal.h"
#include "tools/romwrite-cli/output.h"
#include "tools/romwrite-cli/signals.h"

namespace cli {

class Context {
public:
    virtual ~Context() = default;

    virtual Output& output() = 0;
    // SIGINT stops the writes after the byte in flight; SIGTERM and SIGHUP
    // are held while the EEPROM is written and verified.
    virtual StopSignals& stopSignals() = 0;
    // True once the user has asked the program to stop.
    virtual bool interrupted() { return stopSignals().interrupted().load(); }
    // The journal of updates (disabled: none is kept), and why there is
    // none where there should be one (said as a warning by each update).
    virtual const Journal& journal() = 0;
    virtual std::string whyNoJournal() = 0;
    // Asks logind to keep the machine awake; the lock is held while what it
    // returns lives (null: none is asked for).
    virtual std::unique_ptr<logind::Inhibitor> sleepLock() = 0;

    // Brings up the driver; called once, before any of the calls below, by
    // the modes that meet the oscilloscopes.
    virtual void connect() = 0;
    // The oscilloscopes the driver shows now, both product identifiers.
    virtual std::vector<windrvr::ScannedDevice> listDevices() = 0;
    // The device at this location whatever its identifiers (one that came
    // back under those of its new image), or nullopt.
    virtual std::optional<windrvr::ScannedDevice> deviceAt(const std::string& location) = 0;
    // From now on the driver shows only the device at this location ("":
    // every device), as the device class finds it.
    virtual void selectDevice(const std::string& location) = 0;
    // Every transfer the driver serves from now on is handed to `observer`
    // (empty: to none).
    virtual void observeTransfers(windrvr::TransferObserver observer) = 0;
    // Returns once the devices may have changed, `deadline` has come or the
    // user has asked to stop: the one place that waits for devices to come
    // and go.
    virtual void awaitChange(Clock::time_point deadline) = 0;

    // This program, to run one child per oscilloscope for --all.
    virtual std::string self() = 0;
    // How many processors the machine has (--all's default --jobs is twice that).
    virtual unsigned processors() = 0;
};

// Scans the devices until `done` holds for them, `deadline` has come (none:
// no limit) or the user has asked to stop; the devices last scanned, and
// whether `done` held.
struct Scan {
    std::vector<windrvr::ScannedDevice> devices;
    bool done = false;
};
Scan scanUntil(Context& context, std::optional<Clock::time_point> deadline,
               const std::function<bool(const std::vector<windrvr::ScannedDevice>&)>& done);

}  // namespace cli
