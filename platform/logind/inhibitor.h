// A systemd-logind inhibitor lock, taken over D-Bus on the system bus and
// held for the object's lifetime: while it lives, logind keeps the machine
// from sleeping, shutting down or going idle. No Qt behind it.
//
//   logind::Inhibitor noSleep;  // taken here, released when it goes
//   if (!noSleep.held()) say("the machine may sleep meanwhile: " + noSleep.whyNot());
#pragma once

#include <string>

namespace logind {

struct InhibitRequest {
    std::string what;  // colon-separated: "sleep", "shutdown", "idle", ...
    std::string who;   // the program, as `systemd-inhibit --list` shows it
    std::string why;   // for people
    std::string mode;  // "block", or "delay"
};

// What the programs hold while they write an oscilloscope's EEPROM.
InhibitRequest firmwareUpdateLock();

class Inhibitor {
public:
    // Asks logind for the lock, waiting at most a couple of seconds. Without
    // a system bus, without logind, or refused, no lock is held and the
    // object says why; nothing else changes.
    explicit Inhibitor(const InhibitRequest& request = firmwareUpdateLock());
    ~Inhibitor();  // releases the lock
    Inhibitor(Inhibitor&& other) noexcept;
    Inhibitor& operator=(Inhibitor&& other) noexcept;
    Inhibitor(const Inhibitor&) = delete;
    Inhibitor& operator=(const Inhibitor&) = delete;

    bool held() const { return d_fd >= 0; }
    // Why no lock is held, in a few words ("no system bus: No such file or
    // directory", "logind is not running", "refused by logind: ..."); empty
    // while one is held.
    const std::string& whyNot() const { return d_whyNot; }

private:
    void release();

    int d_fd = -1;  // logind's end of the lock: closing it releases it
    std::string d_whyNot;
};

}  // namespace logind
