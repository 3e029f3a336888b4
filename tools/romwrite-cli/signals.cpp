/*
 * Passes each stop signal from one process-wide handler to the installed StopSignals, which either
 * holds it or records it as the stop at once. Every stop sets interrupted, but only the first one
 * is kept as stoppedBy. A Hold opens the hold, and when the Hold goes, any held signal becomes the
 * stop.
 */
#include "tools/romwrite-cli/signals.h"

#include <signal.h>

#include <cerrno>

namespace cli {
namespace {

// Set by installStopSignals. While it is null, the handler drops every signal.
StopSignals* s_installed = nullptr;

void onSignal(int sig) {
    // The handler can run between any two steps of the code it interrupts, and that code may still
    // read errno.
    const int savedErrno = errno;
    if (s_installed != nullptr) s_installed->deliver(sig);
    errno = savedErrno;
}

}  // namespace

void StopSignals::stop(int sig) {
    int none = 0;
    // The exchange succeeds only while the value is 0. After SIGINT, a later SIGTERM leaves SIGINT
    // as stoppedBy.
    d_stoppedBy.compare_exchange_strong(none, sig);
    d_interrupted = true;
}

void StopSignals::deliver(int sig) {
    // SIGINT is never offered to the hold. Any signal the hold does not take stops the program
    // now.
    if (sig == SIGINT || !d_hold.offer(sig)) stop(sig);
}

StopSignals::Hold::Hold(StopSignals& stops) : d_signals(stops) { d_signals.d_hold.begin(); }

StopSignals::Hold::~Hold() {
    const int held = d_signals.d_hold.end();
    if (held == 0) return;
    // heldBack is set only when nothing stopped the program before the held signal.
    if (d_signals.stoppedBy() == 0) d_signals.d_heldBack = true;
    d_signals.stop(held);
}

void installStopSignals(StopSignals& stops) {
    s_installed = &stops;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) posix::setSignalHandler(sig, onSignal);
    posix::setSignalHandler(SIGPIPE, SIG_IGN);
}

std::string signalName(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
    }
}

std::string stopNotice(int sig, bool heldBack) {
    if (sig != SIGTERM && sig != SIGHUP) return "";
    const std::string what = sig == SIGHUP ? "SIGHUP (the terminal hung up)" : "SIGTERM";
    return heldBack ? "Stopped by " + what +
                          ", which came while the EEPROM was being written: the write and its verify "
                          "ran to their end first."
                    : "Stopped by " + what + ".";
}

}  // namespace cli
