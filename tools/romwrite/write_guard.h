// Start-up code, around the window's update: the program's start-up watches
// the transfers the driver serves, and keeps guard over the EEPROM write the
// update makes, from its first D1 request until the last address has been
// written or a write has failed. Meanwhile SIGTERM and SIGHUP are held and
// end the program once the write is over, and logind is asked to keep the
// machine from sleeping or shutting down. Outside the write those signals
// end the program at once, as their default does.
#pragma once

#include <memory>

#include "platform/logind/inhibitor.h"
#include "platform/windrvr/windrvr.h"

class WriteGuard {
public:
    // Takes SIGTERM and SIGHUP over and ignores SIGPIPE (a terminal or pipe
    // that has gone never stops an update). One per process; its end gives
    // both signals their default again.
    WriteGuard();
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    // Every transfer the driver served (windrvr::Driver::observeTransfers).
    void onTransfer(const windrvr::TransferEvent& transfer);

    bool writing() const;
    // The signal held since the write began; 0 when none is.
    int heldSignal() const;
    // The sleep lock while writing; null outside the write.
    const logind::Inhibitor* sleepLock() const { return d_sleepLock.get(); }

private:
    void begin();
    void end();

    std::unique_ptr<logind::Inhibitor> d_sleepLock;
};
