// romwrite-cli: the firmware update from a terminal or a script. Here, and
// only here, the program meets the machine: its environment, its signals,
// its terminal, logind and the driver with this machine's buses.
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/posix/standard_streams.h"
#include "tools/common/bus_notice.h"
#include "tools/romwrite-cli/cli.h"
#include "tools/romwrite/usb.h"

namespace {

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

// This machine, as the command line meets it.
class SystemContext final : public cli::Context {
public:
    SystemContext(cli::Output& output, cli::StopSignals& stops, int verbose, std::string record,
                  std::optional<std::vector<windrvr::UsbipServer>> usbipServers, std::string argv0)
        : d_output(output), d_stops(stops), d_verbose(verbose), d_record(std::move(record)),
          d_usbipServers(std::move(usbipServers)), d_argv0(std::move(argv0)) {
        d_journal = Journal(stateFolder(d_noJournal));
    }
    ~SystemContext() override {
        if (d_driver) d_driver->observeTransfers({});
    }

    cli::Output& output() override { return d_output; }
    cli::StopSignals& stopSignals() override { return d_stops; }
    const Journal& journal() override { return d_journal; }
    std::string whyNoJournal() override { return d_noJournal; }
    std::unique_ptr<logind::Inhibitor> sleepLock() override { return std::make_unique<logind::Inhibitor>(); }

    // ROMWRITE_RECORD is the window program's: this one records only when
    // asked on its command line.
    void connect() override {
        d_driver = installSystemDriverFor("romwrite-cli", d_verbose > 0, d_record, d_usbipServers);
    }
    std::vector<windrvr::ScannedDevice> listDevices() override {
        return d_driver->listDevices(USB::vendorId(), USB::productIds());
    }
    std::optional<windrvr::ScannedDevice> deviceAt(const std::string& location) override {
        return d_driver->deviceAt(location);
    }
    void selectDevice(const std::string& location) override { d_driver->selectDevice(location); }
    void observeTransfers(windrvr::TransferObserver observer) override {
        d_driver->observeTransfers(std::move(observer));
    }
    void awaitChange(cli::Clock::time_point deadline) override {
        // A poll: the next scan in 250 ms, sooner when the user stops.
        const auto until = std::min(deadline, cli::Clock::now() + std::chrono::milliseconds(250));
        while (!interrupted() && cli::Clock::now() < until)
            std::this_thread::sleep_for(
                std::min<cli::Clock::duration>(std::chrono::milliseconds(10), until - cli::Clock::now()));
    }

    std::string self() override {
        char path[4096];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        return n > 0 ? std::string(path, static_cast<size_t>(n)) : d_argv0;
    }
    unsigned processors() override {
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<unsigned>(n) : 1;
    }

private:
    cli::Output& d_output;
    cli::StopSignals& d_stops;
    const int d_verbose;
    const std::string d_record;  // --record FILE, or empty
    const std::optional<std::vector<windrvr::UsbipServer>> d_usbipServers;  // --usbip, if given
    const std::string d_argv0;
    Journal d_journal;
    std::string d_noJournal;
    std::shared_ptr<windrvr::Driver> d_driver;
};

cli::StopSignals g_signals;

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
    SystemContext context(output, g_signals, options.verbose, options.record, options.usbipServers, argv[0]);
    return cli::run(options, context);
}
