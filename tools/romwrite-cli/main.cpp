// romwrite-cli: the firmware update from a terminal or a script.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "kernel/usb_windriver.h"
#include "platform/windrvr/system.h"
#include "tools/romwrite-cli/cli.h"
#include "tools/romwrite/bus_notice.h"

namespace {

std::atomic<bool> g_interrupted{false};

void onSignal(int) { g_interrupted = true; }

}  // namespace

int main(int argc, char** argv) {
    cli::Options options;
    std::string error;
    if (!cli::parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "romwrite-cli: %s\n\n%s", error.c_str(), cli::USAGE);
        return cli::EXIT_USAGE;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    cli::Console console;
    console.terminal = ::isatty(STDOUT_FILENO) != 0;
    console.interrupted = &g_interrupted;
    if (!options.info && !options.help && !options.version) {
        static BusNoticePrinter notices("romwrite-cli", stderr);
        auto sink = [](const windrvr::BusNotice& n) { notices(n); };
        auto driver = windrvr::installSystemDriver(windrvr::configFromEnvironment(sink), sink);
        console.listDevices = [driver] {
            return windrvr::describeDevices(
                *driver, {{TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID},
                          {TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID_2}});
        };
    }
    return cli::run(options, console);
}
