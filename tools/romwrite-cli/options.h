// romwrite-cli's command line: getopt-style options (short forms for the
// common ones, --opt=value, "--" ending the options). The mode is one
// value, chosen by at most one mode option (none: an update); what each
// mode takes is said once, in its row (modes.h), and every option says in
// its own row which modes it goes with, so that the conflicts follow from
// the mode.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/windrvr/usbip_servers.h"

namespace cli {

enum ExitCode {
    EXIT_DONE = 0,
    EXIT_IMAGE_REFUSED = 1,
    EXIT_NO_DEVICE = 2,
    EXIT_WRITE_FAILED = 3,
    EXIT_VERIFY_FAILED = 4,
    EXIT_NOT_CONFIRMED = 5,
    EXIT_UNREACHABLE = 6,
    EXIT_USAGE = 64,
    EXIT_INTERRUPTED = 130,
};

enum class Mode {
    update,      // write IMAGE, then verify
    dryRun,      // say what an update would change
    read,        // save the EEPROM to a file
    verifyOnly,  // compare the EEPROM with IMAGE
    info,        // describe IMAGE
    list,        // list the oscilloscopes
    history,     // print the journal of updates
    help,
    version,
};

enum class Format {
    text,   // messages and progress for people
    json,   // one document on stdout at the end; messages on stderr
    lines,  // events and the result as JSON lines on stdout, as they happen
};

// Most oscilloscopes --all takes; a longer list is refused.
constexpr size_t ALL_LIMIT = 128;

struct Options;

// The modes an option goes with, one bit per mode.
using Modes = unsigned;
constexpr Modes bit(Mode m) { return 1u << static_cast<unsigned>(m); }

// One option of the command line.
struct OptionRow {
    enum Argument { none, required, optional };
    // What the command that finishes an update (resumeCommand) does with
    // it: leaves it out, repeats it as given (for all the oscilloscopes
    // only), or always has it.
    enum Resume { dropped, repeated, repeatedWithAll, added };

    const char* name;  // the long option
    char letter = 0;   // the short one; 0: none
    Argument argument = none;
    const char* argumentName = nullptr;
    const char* help = "";  // lines, "\n" between them
    std::optional<Mode> chooses = std::nullopt;  // a mode option: the mode it chooses
    Modes modes = 0;              // the modes it goes with
    bool forward = false;         // each child of --all is given it too
    Resume resume = dropped;
    bool (*apply)(Options&, const std::string& value, std::string& error) = nullptr;
};

struct Options {
    Mode mode = Mode::update;
    std::string image;
    std::string device;  // --device LOCATION
    // How the oscilloscopes of a mode that takes one are visited: each in a
    // child process of its own (--all), and one after another (--repeat).
    bool all = false;
    bool repeat = false;
    unsigned jobs = 0;     // --jobs N; 0: the default
    std::string saveTo;    // --backup FILE or --read FILE; with --all a pattern containing {}
    std::string record;    // --record FILE: every USB transfer of the run into FILE
    bool verify = true;
    bool onlyChanged = false;
    bool force = false;
    bool wait = false;      // --wait: for an oscilloscope to come
    int waitSeconds = 0;    // its limit; 0: none
    bool confirm = false;   // --confirm: see it come back after its power cycle
    int confirmSeconds = 120;
    Format format = Format::text;
    bool quiet = false;
    int verbose = 0;  // -v steps, -vv also every transfer
    // --usbip HOST[:PORT], each time given: the USB/IP servers in place of
    // ROMWRITE_USBIP's
    std::optional<std::vector<windrvr::UsbipServer>> usbipServers;

    // The options as given, in order, for the commands made from them.
    struct Given {
        const OptionRow* option;
        std::string value;
    };
    std::vector<Given> given;
};

// Every option, in the order --help shows them.
extern const std::span<const OptionRow> OPTION_ROWS;

// The options of `args` (without the program name); false with a one-line
// `error` naming the problem.
bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The --help text.
std::string usage();

extern const char* const PROGRAM;
extern const char* const VERSION;

}  // namespace cli
