// scope-gadget: the simulated oscilloscope as a real USB device, through the
// kernel's gadgetfs on a USB device controller (dummy_hcd in the tests, the
// device port of a small board for a stand-in that plugs into any PC).
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/standard_streams.h"
#include "romwrite/version.h"
#include "simulator/eeprom_file.h"
#include "simulator/options.h"
#include "tools/scope-gadget/gadget.h"

namespace {

const char USAGE[] =
    "usage: scope-gadget [options]\n"
    "  --udc NAME        USB device controller (default: the only one in /sys/class/udc)\n"
    "  --gadgetfs DIR    where gadgetfs is mounted (default /dev/gadget)\n"
    "  --product ID      USB product identifier, 0x1 (default) or 0x11\n"
    "  --eeprom FILE     keep the 8 KiB EEPROM in FILE\n"
    "  --unplug-after N  the device disconnects after N transfers\n"
    "  --refuse-d0       command D0 stalls\n"
    "  --latency-us N    answer each transfer after N microseconds\n"
    "  --trace FILE      one line per transfer\n"
    "  --help            show this text\n"
    "  --version         print the program's version\n";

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

}  // namespace

int main(int argc, char** argv) {
    // First of all: a closed stdout or stderr must not lend its number to the
    // next file or socket opened, which would then receive the messages.
    if (!posix::openStandardDescriptors()) return 1;
    gadget::Options options;
    sim::DeviceOptions model;
    sim::OptionReader args("scope-gadget", USAGE, argc, argv);
    while (args.next()) {
        const std::string& a = args.option();
        if (sim::readDeviceOption(args, model)) continue;
        if (a == "--udc") options.udc = args.value();
        else if (a == "--gadgetfs") options.gadgetfsDir = args.value();
        else if (a == "--help" || a == "-h") { std::fputs(USAGE, stdout); return 0; }
        else if (a == "--version") { std::printf("scope-gadget %s\n", romwrite::VERSION); return 0; }
        else args.fail("unknown option " + a);
    }
    // The gadget unplugs and holds answers itself: a real disconnect, and
    // latency only where the answer waits for this program.
    options.unplugAfter = model.unplugAfter;
    options.latency = model.latency;
    options.traceFile = model.traceFile;
    sim::Faults faults;
    faults.refuseD0 = model.refuseD0;

    sim::Scope scope(model.product);
    scope.setFaults(faults);
    std::string error;
    std::unique_ptr<sim::EepromFile> eeprom;
    if (!model.eepromFile.empty() && !(eeprom = sim::EepromFile::open(model.eepromFile, scope, error))) {
        std::fprintf(stderr, "scope-gadget: %s\n", error.c_str());
        return 1;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    gadget::Fd stop(::signalfd(-1, &stopSignals, SFD_CLOEXEC));

    gadget::Gadget device(scope, options);
    if (!device.start(error)) {
        std::fprintf(stderr, "scope-gadget: %s\n", error.c_str());
        return 1;
    }
    // The host asks only for descriptors until a program opens the device.
    answerInTime();
    std::printf("scope-gadget: vendor 0x0da8 product 0x%04x on %s\n", model.product, device.udc().c_str());
    std::fflush(stdout);
    if (!device.run(stop.get(), error)) {
        std::fprintf(stderr, "scope-gadget: %s\n", error.c_str());
        return 1;
    }
    if (device.unpluggedAsAsked())
        std::printf("scope-gadget: unplugged after %ld transfers\n", scope.transferCount());
    return 0;
}
