// romwrite-cli's command line: getopt-style options (short forms for the
// common ones, --opt=value, "--" ending the options). The mode is one
// value, chosen by at most one mode option (none: an update); every option
// says in one table which modes it goes with, so that the conflicts follow
// from the mode.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// The mode's name as JSON gives it: "update", "dry-run", "read", ...
const char* modeName(Mode mode);

enum class Format {
    text,   // messages and progress for people
    json,   // one document on stdout at the end; messages on stderr
    lines,  // events and the result as JSON lines on stdout, as they happen
};

// Most oscilloscopes --all takes; a longer list is refused.
constexpr size_t ALL_LIMIT = 128;

struct OptionEntry;

struct Options {
    Mode mode = Mode::update;
    std::string image;
    std::string device;  // --device LOCATION
    bool all = false;
    unsigned jobs = 0;     // --jobs N; 0: the default
    std::string saveTo;    // --backup FILE or --read FILE; with --all a pattern containing {}
    std::string record;    // --record FILE: every USB transfer of the run into FILE
    bool verify = true;
    bool onlyChanged = false;
    bool force = false;
    bool wait = false;      // --wait: for an oscilloscope to come
    int waitSeconds = 0;    // its limit; 0: none
    bool repeat = false;    // one oscilloscope after another
    bool confirm = false;   // --confirm: see it come back after its power cycle
    int confirmSeconds = 120;
    Format format = Format::text;
    bool quiet = false;
    int verbose = 0;  // -v steps, -vv also every transfer

    // The options as given, in order, for the commands made from them.
    struct Given {
        const OptionEntry* entry;
        std::string value;
    };
    std::vector<Given> given;
};

// The options of `args` (without the program name); false with a one-line
// `error` naming the problem.
bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// What a child of --all is given for the oscilloscope at `location`: the
// mode and options that concern one oscilloscope, with {} of a file name
// replaced by `fileName`, and --json-lines.
std::vector<std::string> childArguments(const Options& options, const std::string& location,
                                        const std::string& fileName);

// The command that finishes an interrupted or failed update: the same
// image and the options that decide what is written, with --only-changed;
// for the oscilloscope at `location`, or with --all for all of them (empty
// `location`). Words that the shell would split or expand are quoted.
std::string resumeCommand(const Options& options, const std::string& location);

// `text` as one shell word.
std::string shellWord(const std::string& text);

// The --help text.
std::string usage();

extern const char* const PROGRAM;
extern const char* const VERSION;

}  // namespace cli
