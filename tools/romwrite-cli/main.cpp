// romwrite-cli: the firmware update from a terminal or a script.
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/standard_streams.h"
#include "tools/romwrite-cli/cli.h"
#include "tools/romwrite/bus_notice.h"

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_resized{false};

void onSignal(int) { g_interrupted = true; }
void onResize(int) { g_resized = true; }

// The terminal the human messages go to, and its size: the window size,
// else COLUMNS, else 80 columns.
cli::Terminal terminalOf(FILE* stream) {
    cli::Terminal t;
    const int fd = ::fileno(stream);
    t.isTerminal = ::isatty(fd) != 0;
    winsize size{};
    if (t.isTerminal && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        t.columns = size.ws_col;
        if (size.ws_row > 0) t.rows = size.ws_row;
    } else if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        const int n = std::atoi(columns);
        if (n > 0) t.columns = n;
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a closed stdout or stderr must not lend its number to the
    // next file or socket opened, which would then receive the messages.
    if (!posix::openStandardDescriptors()) return 1;
    cli::Options options;
    std::string error;
    if (!cli::parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "romwrite-cli: %s\nTry 'romwrite-cli --help'.\n", error.c_str());
        return cli::EXIT_USAGE;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction resize {};
    resize.sa_handler = onResize;
    resize.sa_flags = SA_RESTART;
    sigemptyset(&resize.sa_mask);
    sigaction(SIGWINCH, &resize, nullptr);

    FILE* human = options.format == cli::Format::text ? stdout : stderr;
    cli::Output output(stdout, stderr, terminalOf(human));
    output.watchResize(&g_resized, [human] { return terminalOf(human); });
    cli::Context context(output);
    context.interrupted = &g_interrupted;
    // The children of --all run this same program.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    context.self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    context.processors = processors > 0 ? static_cast<unsigned>(processors) : 1;
    std::shared_ptr<windrvr::Driver> driver;
    context.connect = [&driver, &options](cli::Context& c) {
        driver = installSystemDriverFor("romwrite-cli", options.verbose > 0);
        cli::useDriver(c, *driver);
    };
    return cli::run(options, context);
}
