// romwrite-cli: the firmware update from a terminal or a script.
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/standard_streams.h"
#include "tools/romwrite-cli/cli.h"
#include "tools/common/bus_notice.h"

namespace {

cli::StopSignals g_signals;
std::atomic<bool> g_resized{false};

void onResize(int) { g_resized = true; }

// The journal's folder: $XDG_STATE_HOME/romwrite, else
// ~/.local/state/romwrite (a relative XDG_STATE_HOME counts as unset);
// empty, with why, when there is no home to keep it in.
std::string stateFolder(std::string& why) {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/romwrite";
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') home = h;
    if (home.empty())
        if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir && user->pw_dir[0] == '/')
            home = user->pw_dir;
    if (home.empty()) {
        why = "neither XDG_STATE_HOME nor HOME names a folder";
        return "";
    }
    return home + "/.local/state/romwrite";
}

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
    // Ctrl-C stops after the byte in flight; SIGTERM and SIGHUP wait for the
    // end of the write and its verify; a reader that has gone stops nothing.
    cli::installStopSignals(g_signals);
    struct sigaction resize {};
    resize.sa_handler = onResize;
    resize.sa_flags = SA_RESTART;
    sigemptyset(&resize.sa_mask);
    sigaction(SIGWINCH, &resize, nullptr);

    FILE* human = options.format == cli::Format::text ? stdout : stderr;
    cli::Output output(stdout, stderr, terminalOf(human));
    output.watchResize(&g_resized, [human] { return terminalOf(human); });
    cli::Context context(output);
    context.interrupted = &g_signals.interrupted();
    context.stopSignals = &g_signals;
    context.journal = Journal(stateFolder(context.noJournal));
    context.sleepLock = [] { return std::make_unique<logind::Inhibitor>(); };
    // The children of --all run this same program.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    context.self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    context.processors = processors > 0 ? static_cast<unsigned>(processors) : 1;
    std::shared_ptr<windrvr::Driver> driver;
    context.connect = [&driver, &options](cli::Context& c) {
        // ROMWRITE_RECORD is the window program's: this one records only
        // when asked on its command line.
        driver = installSystemDriverFor("romwrite-cli", options.verbose > 0, options.record);
        cli::useDriver(c, *driver);
    };
    return cli::run(options, context);
}
