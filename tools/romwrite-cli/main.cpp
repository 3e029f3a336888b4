// romwrite-cli: the firmware update from a terminal or a script.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/windrvr/system.h"
#include "tools/romwrite-cli/cli.h"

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
        auto driver = windrvr::installSystemDriver();
        console.listDevices = [driver] { return windrvr::describeDevices(*driver); };
    }
    return cli::run(options, console);
}
