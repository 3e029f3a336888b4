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

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "scope-gadget: %s\n%s", problem.c_str(), USAGE);
    std::exit(2);
}

long number(const char* option, const char* text, long min, long max) {
    long v = 0;
    if (!sim::parseNumber(text, min, max, v))
        usage(std::string("bad value for ") + option + ": " + text);
    return v;
}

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
    gadget::Options options;
    uint16_t product = 0x0001;
    std::string eepromFile;
    sim::Faults faults;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--udc") options.udc = value();
        else if (a == "--gadgetfs") options.gadgetfsDir = value();
        else if (a == "--product") product = uint16_t(number("--product", value(), 0, 0xFFFF));
        else if (a == "--eeprom") eepromFile = value();
        else if (a == "--unplug-after") options.unplugAfter = number("--unplug-after", value(), 0, 1L << 40);
        else if (a == "--refuse-d0") faults.refuseD0 = true;
        else if (a == "--latency-us")
            options.latency = std::chrono::microseconds(number("--latency-us", value(), 0, 60'000'000));
        else if (a == "--trace") options.traceFile = value();
        else if (a == "--help" || a == "-h") { std::fputs(USAGE, stdout); return 0; }
        else if (a == "--version") { std::printf("scope-gadget %s\n", romwrite::VERSION); return 0; }
        else usage("unknown option " + a);
    }

    sim::Scope scope(product);
    scope.setFaults(faults);
    std::string error;
    std::unique_ptr<sim::EepromFile> eeprom;
    if (!eepromFile.empty() && !(eeprom = sim::EepromFile::open(eepromFile, scope, error))) {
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
    std::printf("scope-gadget: vendor 0x0da8 product 0x%04x on %s\n", product, device.udc().c_str());
    std::fflush(stdout);
    if (!device.run(stop.get(), error)) {
        std::fprintf(stderr, "scope-gadget: %s\n", error.c_str());
        return 1;
    }
    if (device.unpluggedAsAsked())
        std::printf("scope-gadget: unplugged after %ld transfers\n", scope.transferCount());
    return 0;
}
