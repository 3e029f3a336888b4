// romwrite-cli's command line: getopt-style options (short forms for the
// common ones, --opt=value, "--" ending the options), checked for
// conflicts before anything is done.
#pragma once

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
    std::string device;  // --device LOCATION
    std::string backup;  // a file, or with --all a pattern containing {}
    bool verify = true;
    bool onlyChanged = false;
    bool dryRun = false;
    bool force = false;
    bool all = false;
    bool info = false;
    bool list = false;
    bool json = false;
    bool quiet = false;
    int verbose = 0;  // -v steps, -vv also every transfer
    bool help = false;
    bool version = false;
};

// The options of `args` (without the program name); false with a one-line
// `error` naming the problem.
bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The options a child of --all is given for one oscilloscope.
std::vector<std::string> childArguments(const Options& options, const std::string& location,
                                        const std::string& backup);

extern const char* const USAGE;
extern const char* const PROGRAM;
extern const char* const VERSION;

}  // namespace cli
