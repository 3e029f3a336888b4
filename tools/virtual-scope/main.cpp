// virtual-scope: exports simulated oscilloscopes over USB/IP, for the
// romwrite tests and demos and for `usbip attach` on a Linux host.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/standard_streams.h"
#include "romwrite/version.h"
#include "simulator/eeprom_file.h"
#include "simulator/options.h"
#include "tools/virtual-scope/server.h"

namespace {

const char USAGE[] =
    "usage: virtual-scope [options]\n"
    "  --port N          TCP port (default 3240; 0 picks a free one)\n"
    "  --listen ADDR     address to listen on (default 127.0.0.1)\n"
    "  --product ID      USB product identifier, 0x1 (default) or 0x11\n"
    "  --count N         export N oscilloscopes, bus ids 1-1 .. 1-N\n"
    "  --eeprom FILE     keep the (first) oscilloscope's 8 KiB EEPROM in FILE\n"
    "  --unplug-after N  the device goes away after N transfers\n"
    "  --refuse-d0       command D0 stalls\n"
    "  --latency-us N    answer each transfer after N microseconds\n"
    "  --trace FILE      one line per transfer\n"
    "  --max-clients N   connections served at once (default 64); more are closed\n"
    "  --idle-limit S    a client that sent nothing for S seconds (default 60) loses\n"
    "                    its device to the next client that asks for it\n"
    "  --help            show this text\n"
    "  --version         print the program's version\n";

bool isLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a closed stdout or stderr must not lend its number to the
    // next file or socket opened, which would then receive the messages.
    if (!posix::openStandardDescriptors()) return 1;
    vscope::ServerOptions options;
    sim::DeviceOptions model;
    long count = 1;
    bool listenGiven = false;
    sim::OptionReader args("virtual-scope", USAGE, argc, argv);
    while (args.next()) {
        const std::string& a = args.option();
        if (sim::readDeviceOption(args, model)) continue;
        if (a == "--port") options.port = uint16_t(args.number(0, 65535));
        else if (a == "--listen") { options.listenAddress = args.value(); listenGiven = true; }
        else if (a == "--count") count = args.number(1, 127);
        else if (a == "--max-clients") options.maxClients = size_t(args.number(1, 4096));
        else if (a == "--idle-limit") options.idleLimit = std::chrono::seconds(args.number(1, 86'400));
        else if (a == "--help" || a == "-h") { std::fputs(USAGE, stdout); return 0; }
        else if (a == "--version") { std::printf("virtual-scope %s\n", romwrite::VERSION); return 0; }
        else args.fail("unknown option " + a);
    }
    options.traceFile = model.traceFile;
    sim::Faults faults;
    faults.unplugAfter = model.unplugAfter;
    faults.refuseD0 = model.refuseD0;
    faults.latency = model.latency;

    std::vector<std::unique_ptr<sim::Scope>> scopes;
    std::vector<sim::Scope*> exported;
    for (long i = 0; i < count; ++i) {
        scopes.push_back(std::make_unique<sim::Scope>(model.product));
        scopes.back()->setFaults(faults);
        exported.push_back(scopes.back().get());
    }
    std::unique_ptr<sim::EepromFile> eeprom;
    if (!model.eepromFile.empty()) {
        std::string error;
        eeprom = sim::EepromFile::open(model.eepromFile, *scopes.front(), error);
        if (!eeprom) {
            std::fprintf(stderr, "virtual-scope: %s\n", error.c_str());
            return 1;
        }
    }

    if (listenGiven && !isLoopback(options.listenAddress))
        std::fprintf(stderr,
                     "virtual-scope: warning: listening on %s, the oscilloscope can be reached "
                     "from the network\n",
                     options.listenAddress.c_str());

    // Signals are taken by sigwait below; no thread of the server sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);  // the server cannot go on
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    options.onFatal = [](const std::string&) { ::kill(::getpid(), SIGUSR1); };

    vscope::Server server(exported, options);
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "virtual-scope: %s\n", error.c_str());
        return 1;
    }
    std::printf("virtual-scope: %ld oscilloscope(s), vendor 0x0da8 product 0x%04x, on %s:%u\n",
                count, model.product, options.listenAddress.c_str(), unsigned(server.port()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return signal == SIGUSR1 ? 1 : 0;
}
