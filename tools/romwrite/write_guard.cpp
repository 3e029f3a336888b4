#include "tools/romwrite/write_guard.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

#include "kernel/usb_vendor_specific_command.h"
#include "tools/common/firmware_image.h"

namespace {

// Shared with the signal handler, which may run on any thread: bit 0 while
// writing, the held signal's number above it.
std::atomic<int> s_state{0};
constexpr int WRITING = 1;
constexpr int SIGNAL_SHIFT = 8;
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int GUARDED[] = {SIGTERM, SIGHUP};

void setAction(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Waits of the transfers in flight go on rather than fail.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

// The signal's default action: the program ends as the signal ends it.
void endBy(int sig) {
    setAction(sig, SIG_DFL);
    raise(sig);  // from the handler: delivered as soon as it returns
}

void onSignal(int sig) {
    const int savedErrno = errno;
    int state = s_state.load();
    for (;;) {
        if ((state & WRITING) == 0) {
            endBy(sig);
            break;
        }
        if ((state >> SIGNAL_SHIFT) != 0) break;  // the first one held is the one acted on
        if (s_state.compare_exchange_weak(state, state | sig << SIGNAL_SHIFT)) break;
    }
    errno = savedErrno;
}

bool isEepromWrite(const windrvr::TransferEvent& t) {
    return t.pipe == 0 && !t.in && usb::setupRequest(t.setup) == s_setupD1[1];
}

}  // namespace

WriteGuard::WriteGuard() {
    for (int sig : GUARDED) setAction(sig, onSignal);
    setAction(SIGPIPE, SIG_IGN);
}

WriteGuard::~WriteGuard() {
    for (int sig : GUARDED) setAction(sig, SIG_DFL);
    end();
}

bool WriteGuard::writing() const { return (s_state.load() & WRITING) != 0; }
int WriteGuard::heldSignal() const { return s_state.load() >> SIGNAL_SHIFT; }

void WriteGuard::onTransfer(const windrvr::TransferEvent& transfer) {
    if (!isEepromWrite(transfer)) return;
    if (!writing()) begin();
    // The update writes the addresses in order and stops at a write that
    // failed.
    const bool last = usb::setupValue(transfer.setup) == IMAGE_WRITTEN_SIZE - 1;
    if (transfer.status != usb::UsbStatus::ok || last) end();
}

void WriteGuard::begin() {
    s_state.fetch_or(WRITING);
    d_sleepLock = std::make_unique<logind::Inhibitor>();
}

void WriteGuard::end() {
    d_sleepLock.reset();
    if (const int held = s_state.exchange(0) >> SIGNAL_SHIFT; held != 0) endBy(held);
}
