// The signals that ask romwrite-cli to stop, as it takes them. SIGINT
// (Ctrl-C, the user's own stop) stops the writes after the byte in flight,
// and every wait. SIGTERM and SIGHUP (a logout, "End Process", a terminal or
// SSH session that went away) do the same outside the write; while the
// EEPROM is being written and verified they are held, and the program stops
// once that is over, so that no image is left half-written by them. SIGPIPE
// is ignored: a reader that has gone never stops an update.
#pragma once

#include <atomic>
#include <string>

#include "platform/posix/signal_hold.h"

namespace cli {

class StopSignals {
public:
    // Records `sig` (SIGINT, SIGTERM or SIGHUP) as a handler does; safe in a
    // signal handler.
    void deliver(int sig);

    // Set once the program is to stop what it does.
    const std::atomic<bool>& interrupted() const { return d_interrupted; }
    // The signal that stopped it; 0 while none has.
    int stoppedBy() const { return d_stoppedBy.load(); }
    // Whether that signal came during a write that it let run to its end.
    bool heldBack() const { return d_heldBack.load(); }

    // While one lives (one at a time), SIGTERM and SIGHUP are held: the first
    // of them stops the program when it goes.
    class Hold {
    public:
        explicit Hold(StopSignals& stops);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        StopSignals& d_signals;
    };

private:
    void stop(int sig);

    std::atomic<bool> d_interrupted{false};
    posix::SignalHold d_hold;  // on while a Hold lives
    std::atomic<int> d_stoppedBy{0};
    std::atomic<bool> d_heldBack{false};
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
};

// Hands SIGINT, SIGTERM and SIGHUP to `stops` from now on (which must
// outlive the handlers), and ignores SIGPIPE.
void installStopSignals(StopSignals& stops);

// "SIGTERM", "SIGHUP", "SIGINT", as the JSON's "stopped_by" gives them.
std::string signalName(int sig);

// What stopped the program, said last on stderr: for SIGTERM and SIGHUP
// ("Stopped by SIGTERM, which came while the EEPROM was being written: ..."
// when `heldBack`); empty for SIGINT, whose outcome says it.
std::string stopNotice(int sig, bool heldBack);

}  // namespace cli
