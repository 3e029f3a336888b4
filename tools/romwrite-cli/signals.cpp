#include "tools/romwrite-cli/signals.h"

#include <signal.h>

#include <cerrno>

namespace cli {
namespace {

constexpr int HOLDING = 1;
constexpr int SIGNAL_SHIFT = 8;

StopSignals* s_installed = nullptr;

void onSignal(int sig) {
    const int savedErrno = errno;
    if (s_installed != nullptr) s_installed->deliver(sig);
    errno = savedErrno;
}

}  // namespace

void StopSignals::stop(int sig) {
    int none = 0;
    d_stoppedBy.compare_exchange_strong(none, sig);
    d_interrupted = true;
}

void StopSignals::deliver(int sig) {
    if (sig == SIGINT) {
        stop(sig);
        return;
    }
    int state = d_state.load();
    for (;;) {
        if ((state & HOLDING) == 0) {
            stop(sig);
            return;
        }
        if ((state >> SIGNAL_SHIFT) != 0) return;  // the first one held is the one acted on
        if (d_state.compare_exchange_weak(state, state | sig << SIGNAL_SHIFT)) return;
    }
}

StopSignals::Hold::Hold(StopSignals& stops) : d_signals(stops) { d_signals.d_state.fetch_or(HOLDING); }

StopSignals::Hold::~Hold() {
    const int held = d_signals.d_state.exchange(0) >> SIGNAL_SHIFT;
    if (held == 0) return;
    if (d_signals.stoppedBy() == 0) d_signals.d_heldBack = true;
    d_signals.stop(held);
}

void installStopSignals(StopSignals& stops) {
    s_installed = &stops;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // The transfer in flight goes on rather than fail.
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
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
