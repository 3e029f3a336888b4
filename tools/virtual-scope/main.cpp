// virtual-scope: exports simulated oscilloscopes over USB/IP, for the
// romwrite tests and demos and for `usbip attach` on a Linux host.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/posix/signal_hold.h"
#include "platform/posix/standard_streams.h"
#include "romwrite/version.h"
#include "simulator/eeprom_file.h"
#include "simulator/replay.h"
#include "tools/virtual-scope/server.h"
#include "tools/virtual-scope/settings.h"

namespace {

// The replay could not be made, or did not follow its recording.
constexpr int EXIT_REPLAY = 2;

}  // namespace

int main(int argc, char** argv) {
    // First of all: a closed stdout or stderr must not lend its number to the
    // next file or socket opened, which would then receive the messages.
    if (!posix::openStandardDescriptors()) return 1;
    // Help and version modes print and return at once, before any device or descriptor is made.
    vscope::Settings settings = vscope::readSettings(argc, argv);
    if (settings.mode == vscope::Settings::Mode::help) {
        std::fputs(vscope::USAGE, stdout);
        return 0;
    }
    if (settings.mode == vscope::Settings::Mode::version) {
        std::printf("virtual-scope %s\n", romwrite::VERSION);
        return 0;
    }
    // The fault settings are gathered into one Faults value that each scope below receives alike.
    const sim::DeviceOptions& model = settings.device;
    sim::Faults faults;
    faults.unplugAfter = model.unplugAfter;
    faults.refuseD0 = model.refuseD0;
    faults.latency = model.latency;
    faults.refuseAddress = static_cast<int>(settings.refuseWrite);
    faults.corruptAddress = static_cast<int>(settings.corruptWrite);

    // A replay answers from its capture, under the identifiers recorded there.
    std::shared_ptr<sim::Replay> replay;
    uint16_t product = model.product;
    if (!settings.replayFile.empty()) {
        std::string error;
        std::optional<sim::Recording> recording = sim::readRecording(settings.replayFile, error);
        if (!recording) {
            std::fprintf(stderr, "virtual-scope: %s\n", error.c_str());
            return EXIT_REPLAY;
        }
        // Only a recording made from the scope's own vendor supplies the product id; otherwise the
        // product from the settings stays, and the banner below reports whichever was chosen.
        if (recording->vendorId() == sim::SCOPE_VENDOR_ID) product = *recording->productId();
        replay = std::make_shared<sim::Replay>(std::move(*recording), [](const std::string& line) {
            std::fprintf(stderr, "virtual-scope: replay: %s\n", line.c_str());
        });
    }

    // `scopes` owns the devices and `exported` hands the server plain pointers to them. Both are
    // declared before the server, so they are destroyed after it and the pointers stay valid while
    // it runs.
    std::vector<std::unique_ptr<sim::Scope>> scopes;
    std::vector<sim::Scope*> exported;
    for (long i = 0; i < settings.count; ++i) {
        scopes.push_back(std::make_unique<sim::Scope>(product));
        // Every scope answers from the same shared replay.
        if (replay) scopes.back()->answerFrom(replay);
        scopes.back()->setFaults(faults);
        exported.push_back(scopes.back().get());
    }
    std::unique_ptr<sim::EepromFile> eeprom;
    if (!model.eepromFile.empty()) {
        std::string error;
        // The EEPROM file is tied to the first scope only.
        eeprom = sim::EepromFile::open(model.eepromFile, *scopes.front(), error,
                                       [](const std::string& problem) {
                                           std::fprintf(stderr, "virtual-scope: %s\n", problem.c_str());
                                       });
        if (!eeprom) {
            std::fprintf(stderr, "virtual-scope: %s\n", error.c_str());
            return 1;
        }
    }

    // Signals are read from a descriptor below; no thread of the server sees
    // them. A server that cannot go on says so through an event descriptor.
    // SIGUSR1 power-cycles every device.
    const posix::Fd signalFd = posix::signalDescriptor({SIGINT, SIGTERM, SIGUSR1});
    // The event counter starts at 0; the fatal callback adds 1, which makes it readable and wakes
    // the poll below.
    posix::Fd fatalFd(::eventfd(0, EFD_CLOEXEC));
    if (!signalFd || !fatalFd) {
        std::fprintf(stderr, "virtual-scope: %s\n", std::strerror(errno));
        return 1;
    }
    const int fatal = fatalFd.get();
    // The callback keeps the raw descriptor number, not the Fd. fatalFd is declared before the
    // server, so it is closed only after the server's destructor has stopped every thread that
    // could call this.
    settings.server.onFatal = [fatal](const std::string&) {
        const uint64_t one = 1;
        (void)!::write(fatal, &one, sizeof one);
    };

    vscope::Server server(exported, settings.server);
    std::string error;
    // On failure the server's destructor still runs stop.
    if (!server.start(error)) {
        std::fprintf(stderr, "virtual-scope: %s\n", error.c_str());
        return 1;
    }
    // The server counts an address as loopback only when it is 127.x.x.x, ::1, or a v4-mapped 127
    // address.
    if (!server.loopbackOnly())
        std::fprintf(stderr,
                     "virtual-scope: warning: listening on %s, the oscilloscope can be reached "
                     "from the network\n",
                     settings.server.listenAddress.c_str());
    std::printf("virtual-scope: %ld oscilloscope(s), vendor 0x%04x product 0x%04x, on %s:%u\n",
                settings.count, sim::SCOPE_VENDOR_ID, product,
                settings.server.listenAddress.c_str(), unsigned(server.port()));
    if (replay)
        std::printf("virtual-scope: replaying %zu transfers of %s\n", replay->recorded(),
                    settings.replayFile.c_str());
    // Flushed so that a reader on a pipe sees these lines before the loop blocks.
    std::fflush(stdout);

    for (;;) {
        pollfd fds[2] = {{signalFd.get(), POLLIN, 0}, {fatal, POLLIN, 0}};
        // The wait has no time limit; only a signal or a fatal event ends it.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "virtual-scope: poll: %s\n", std::strerror(errno));
            server.stop();
            return 1;
        }
        // The fatal event is checked first: a server that can no longer accept connections ends
        // the program with 1, even if a signal is also pending.
        if (fds[1].revents != 0) {
            server.stop();
            return 1;
        }
        signalfd_siginfo signal{};
        // A short read leaves the signal unhandled and goes back to polling.
        if (::read(signalFd.get(), &signal, sizeof signal) != ssize_t(sizeof signal)) continue;
        if (signal.ssi_signo == SIGUSR1) {
            server.powerCycleAll();
            continue;
        }
        // SIGINT or SIGTERM: the server stops first, then a replay's summary is printed, and the
        // exit code is EXIT_REPLAY when the replay reports it did not complete.
        server.stop();
        if (!replay) return 0;
        std::printf("virtual-scope: replay: %s\n", replay->summary().c_str());
        return replay->complete() ? 0 : EXIT_REPLAY;
    }
}
