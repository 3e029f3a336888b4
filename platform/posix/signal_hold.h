// Signals held back while something must not be cut short (an EEPROM being
// written): a handler offers its signal to the hold, which keeps the first
// one while it is on; whoever ends the hold acts on it then. One lock-free
// value, so that a signal and the end of the hold never miss each other.
#pragma once

#include <atomic>
#include <initializer_list>

#include "platform/posix/fd.h"

namespace posix {

class SignalHold {
public:
    // Safe in a signal handler: true when the hold is on (the signal is
    // kept, unless one is kept already), false when it is off and the
    // caller must act on `sig` itself.
    bool offer(int sig);
    void begin() { d_state.fetch_or(HOLDING); }
    // Ends the hold: the signal kept during it, or 0.
    int end() { return d_state.exchange(0) >> SIGNAL_SHIFT; }
    bool holding() const { return (d_state.load() & HOLDING) != 0; }
    // The signal kept so far; 0 when none is.
    int kept() const { return d_state.load() >> SIGNAL_SHIFT; }

private:
    static constexpr int HOLDING = 1;
    static constexpr int SIGNAL_SHIFT = 8;
    std::atomic<int> d_state{0};  // HOLDING, and the signal kept above it
    static_assert(std::atomic<int>::is_always_lock_free);
};

// Sets `handler` for `sig`, with SA_RESTART: a wait that the signal
// interrupts (a transfer in flight) goes on rather than fails.
void setSignalHandler(int sig, void (*handler)(int));

// Blocks `wanted` in this thread and in the threads it starts from now on,
// and gives a descriptor they are read from (signalfd): a program's main
// loop waits on it beside its other descriptors. Invalid, with errno set,
// when it cannot be made.
Fd signalDescriptor(std::initializer_list<int> wanted);

}  // namespace posix
