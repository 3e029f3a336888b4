#include "tools/romwrite/write_guard.h"

#include <signal.h>

#include <cerrno>

#include "kernel/usb_vendor_specific_command.h"
#include "platform/posix/signal_hold.h"
#include "tools/common/firmware_image.h"

namespace {

// Shared with the signal handler, which may run on any thread: on while
// writing.
posix::SignalHold s_hold;

constexpr int GUARDED[] = {SIGTERM, SIGHUP};

// The signal's default action: the program ends as the signal ends it.
void endBy(int sig) {
    posix::setSignalHandler(sig, SIG_DFL);
    raise(sig);  // from the handler: delivered as soon as it returns
}

void onSignal(int sig) {
    const int savedErrno = errno;
    if (!s_hold.offer(sig)) endBy(sig);
    errno = savedErrno;
}

bool isEepromWrite(const windrvr::TransferEvent& t) {
    return t.pipe == 0 && !t.in && usb::setupRequest(t.setup) == s_setupD1[1];
}

}  // namespace

WriteGuard::WriteGuard() {
    for (int sig : GUARDED) posix::setSignalHandler(sig, onSignal);
    posix::setSignalHandler(SIGPIPE, SIG_IGN);
}

WriteGuard::~WriteGuard() {
    for (int sig : GUARDED) posix::setSignalHandler(sig, SIG_DFL);
    end();
}

bool WriteGuard::writing() const { return s_hold.holding(); }
int WriteGuard::heldSignal() const { return s_hold.kept(); }

void WriteGuard::onTransfer(const windrvr::TransferEvent& transfer) {
    if (!isEepromWrite(transfer)) return;
    if (!writing()) begin();
    // The update writes the addresses in order and stops at a write that
    // failed.
    const bool last = usb::setupValue(transfer.setup) == IMAGE_WRITTEN_SIZE - 1;
    if (transfer.status != usb::UsbStatus::ok || last) end();
}

void WriteGuard::begin() {
    s_hold.begin();
    d_sleepLock = std::make_unique<logind::Inhibitor>();
}

void WriteGuard::end() {
    d_sleepLock.reset();
    if (const int held = s_hold.end(); held != 0) endBy(held);
}
