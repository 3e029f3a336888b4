// scope-gadget: the simulated oscilloscope as a real USB device, through the
// kernel's gadgetfs on a USB device controller (dummy_hcd in the tests, the
// device port of a small board for a stand-in that plugs into any PC).
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/posix/signal_hold.h"
#include "platform/posix/standard_streams.h"
#include "romwrite/version.h"
#include "simulator/eeprom_file.h"
#include "simulator/options.h"
#include "tools/scope-gadget/gadget.h"
#include "tools/scope-gadget/opener.h"
#include "tools/scope-gadget/privileges.h"

namespace {

const char USAGE[] =
    "usage: scope-gadget [options]\n"
    "  --udc NAME        USB device controller (default: the only one in /sys/class/udc)\n"
    "  --gadgetfs DIR    where gadgetfs is mounted (default /dev/gadget)\n"
    "  --user NAME       the user to run as once set up, when started as root\n"
    "                    (default nobody)\n"
    "  --product ID      USB product identifier, 0x1 (default) or 0x11\n"
    "  --eeprom FILE     keep the 8 KiB EEPROM in FILE\n"
    "  --unplug-after N  the device disconnects after N transfers\n"
    "  --refuse-d0       command D0 stalls\n"
    "  --latency-us N    answer each transfer after N microseconds\n"
    "  --trace FILE      one line per transfer\n"
    "  --power-cycle-after N\n"
    "                    the device power-cycles after N transfers since it started\n"
    "  --power-off-ms N  a power cycle keeps the device off N ms (default 1000)\n"
    "  --help            show this text\n"
    "  --version         print the program's version\n"
    "SIGUSR1 power-cycles the device: it disconnects, and starts again from its\n"
    "EEPROM (under the identifiers of the image there) when address 0 holds 0xB2;\n"
    "otherwise it stays away. SIGINT and SIGTERM end the program.\n"
    "exit codes:\n"
    "  0   ended by SIGINT or SIGTERM, or unplugged as asked\n"
    "  1   the controller, gadgetfs, the EEPROM file or the user cannot be used\n"
    "  64  usage error\n";

constexpr const char* DEFAULT_USER = "nobody";

// gadgetfs takes an OUT request's data and the controller acknowledges it
// before this program has read the request; the next request of the host
// then overwrites it unread. At real-time priority the program reads each
// request as soon as it arrives, before the host has been told it is done.
void answerInTime() {
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
        std::fprintf(stderr,
                     "scope-gadget: warning: no real-time priority (%s): under load, requests "
                     "the host saw answered can be lost\n",
                     std::strerror(errno));
}

int failed(const std::string& error) {
    std::fprintf(stderr, "scope-gadget: %s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a closed stdout or stderr must not lend its number to the
    // next file or socket opened, which would then receive the messages.
    if (!posix::openStandardDescriptors()) return 1;
    gadget::Options options;
    sim::DeviceOptions model;
    std::string userName = DEFAULT_USER;
    bool userGiven = false;
    sim::OptionReader args("scope-gadget", USAGE, argc, argv);
    while (args.next()) {
        const std::string& a = args.option();
        if (sim::readDeviceOption(args, model)) continue;
        if (a == "--udc") options.udc = args.value();
        else if (a == "--gadgetfs") options.gadgetfsDir = args.value();
        else if (a == "--user") { userName = args.value(); userGiven = true; }
        else if (a == "--help" || a == "-h") { std::fputs(USAGE, stdout); return 0; }
        else if (a == "--version") { std::printf("scope-gadget %s\n", romwrite::VERSION); return 0; }
        else args.fail("unknown option " + a);
    }
    // The gadget unplugs, power-cycles and holds answers itself: a real
    // disconnect, and latency only where the answer waits for this program.
    options.unplugAfter = model.unplugAfter;
    options.latency = model.latency;
    options.traceFile = model.traceFile;
    options.powerCycleAfter = model.powerCycleAfter;
    options.powerOffTime = model.powerOffTime;
    sim::Faults faults;
    faults.refuseD0 = model.refuseD0;

    // Root is needed for the set-up only. Started as another user, the
    // program stays that user; naming a different one then is an error.
    std::string error;
    gadget::User user;
    const bool root = ::geteuid() == 0;
    if ((root || userGiven) && !gadget::findUser(userName, user, error)) return failed(error);
    if (!root && userGiven && user.uid != ::geteuid())
        return failed("cannot become user " + userName + ": only root can (started as uid " +
                      std::to_string(::geteuid()) + ")");
    const bool drop = root && user.uid != 0;

    // SIGUSR1 power-cycles the device.
    const posix::Fd signalFd = posix::signalDescriptor({SIGINT, SIGTERM, SIGUSR1});
    if (!signalFd) return failed(std::string("signalfd: ") + std::strerror(errno));

    sim::Scope scope(model.product);
    scope.setFaults(faults);
    gadget::Gadget device(scope, options);
    if (!device.find(error)) return failed(error);
    // gadgetfs's files are root's, and made anew at each power cycle: after
    // the drop a helper that keeps root opens them (and nothing else).
    std::unique_ptr<gadget::FileOpener> opener;
    if (drop) {
        if (!(opener = gadget::FileOpener::start(options.gadgetfsDir, error))) return failed(error);
        device.openFilesWith([&opener](const std::string& name, int& e) { return opener->open(name, e); });
    }
    // Made only now that there is a controller to serve it on; opened before
    // the drop, so that the user need not be able to write it.
    std::unique_ptr<sim::EepromFile> eeprom;
    if (!model.eepromFile.empty() && !(eeprom = sim::EepromFile::open(model.eepromFile, scope, error)))
        return failed(error);
    if (!device.bind(error)) return failed(error);
    // The host asks only for descriptors until a program opens the device.
    answerInTime();
    if (drop && !gadget::becomeUser(user, error)) return failed(error + "; not going on as root");

    std::printf("scope-gadget: vendor 0x%04x product 0x%04x on %s%s\n", scope.vendorId(),
                scope.productId(), device.udc().c_str(),
                drop ? (", as user " + userName).c_str() : "");
    std::fflush(stdout);
    if (!device.run(signalFd.get(), error)) return failed(error);
    if (device.unpluggedAsAsked())
        std::printf("scope-gadget: unplugged after %ld transfers\n", scope.transferCount());
    return 0;
}
