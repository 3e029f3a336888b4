// The command-line updater: the same image checks, fill and one-byte EEPROM
// writes as the window, with verify, backup and a device list.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cli {

enum ExitCode {
    EXIT_DONE = 0,
    EXIT_IMAGE_REFUSED = 1,
    EXIT_NO_DEVICE = 2,
    EXIT_WRITE_FAILED = 3,
    EXIT_VERIFY_FAILED = 4,
    EXIT_USAGE = 64,
    EXIT_INTERRUPTED = 130,
};

struct Options {
    std::string image;
    bool quiet = false;
    bool verify = true;
    std::string backup;
    bool onlyChanged = false;
    bool info = false;
    bool list = false;
    bool help = false;
    bool version = false;
};

// A usage error is reported in `error`; false then.
bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

struct Console {
    FILE* out = stdout;
    FILE* err = stderr;
    bool terminal = false;  // progress as a redrawn bar rather than lines
    // Set from a signal handler; the write loop stops after the byte in flight.
    const std::atomic<bool>* interrupted = nullptr;
    // Lists the oscilloscopes the driver finds, one line each.
    std::function<std::vector<std::string>()> listDevices;
};

int run(const Options& options, Console& console);

extern const char* const USAGE;

}  // namespace cli
