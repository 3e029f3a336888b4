/*
 * Keeps the first signal offered while a hold is on, installs handlers that restart interrupted
 * calls, and blocks a set of signals so that they are read from a descriptor instead.
 */
#include "platform/posix/signal_hold.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

namespace posix {

bool SignalHold::offer(int sig) {
    int state = d_state.load();
    for (;;) {
        if ((state & HOLDING) == 0) return false;
        if ((state >> SIGNAL_SHIFT) != 0) return true;  // the first one kept is the one acted on
        // A failed exchange reloads state, so the loop checks again whether the hold ended or
        // another handler kept its signal first.
        if (d_state.compare_exchange_weak(state, state | sig << SIGNAL_SHIFT)) return true;
    }
}

void setSignalHandler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

Fd signalDescriptor(std::initializer_list<int> wanted) {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : wanted) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return Fd(::signalfd(-1, &set, SFD_CLOEXEC));
}

}  // namespace posix
