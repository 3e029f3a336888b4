/*
 * Turns one table of option rows into both the getopt parser and the --help text. Each row gives
 * its long name, optional letter and argument kind, the mode it chooses if any, the modes it goes
 * with, and an apply function that stores its value in Options. parseOptions runs getopt_long over
 * a copy of the arguments, applies each row in command-line order and records it in
 * Options::given. It then checks, in a fixed order, for a second mode, exclusive pairs, options
 * foreign to the mode, bad values, --jobs without --all, the image operand and --all file
 * patterns. usage() walks the same rows, so the help lists options in table order.
 */
#include "tools/romwrite-cli/options.h"

#include <getopt.h>

#include <cstdlib>
#include <iterator>

#include "romwrite/version.h"
#include "tools/romwrite-cli/modes.h"
#include "tools/romwrite-cli/output.h"

namespace cli {

// Also stands as argv[0] of the array handed to getopt_long, which begins its scan at index 1.
const char* const PROGRAM = "romwrite-cli";
const char* const VERSION = romwrite::VERSION;

namespace {

using A = OptionRow::Argument;
using R = OptionRow::Resume;

// One bit for each row of MODES: with nine rows, (1 << 9) - 1 = 0x1FF, so a row with EVERY goes
// with any mode.
constexpr Modes EVERY = (1u << std::size(MODES)) - 1;
constexpr Modes ONE_DEVICE = modesMeeting(Devices::one);
// Those whose oscilloscopes --all visits, each in a child of its own.
constexpr Modes ALL = bit(Mode::update) | bit(Mode::read) | bit(Mode::verifyOnly);

// A number of seconds from 1 to a day; "" (none given) leaves `seconds`.
bool setSeconds(const char* option, const std::string& value, int& seconds, std::string& error) {
    // Leaves the caller's default when no value is given: --confirm alone keeps 120 seconds,
    // --wait alone keeps 0 (no limit).
    if (value.empty()) return true;
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    // `end` stopping short of the string's end rejects trailing text such as "12s". The range
    // check rejects "0", negatives and anything strtol clamped on overflow.
    if (*end != '\0' || n < 1 || n > 86400) {
        error = format("%s takes a number of seconds from 1 to 86400", option);
        return false;
    }
    // The cast cannot lose anything, since n is at most 86400 here.
    seconds = static_cast<int>(n);
    return true;
}

bool setJobs(Options& o, const std::string& value, std::string& error) {
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    // Accepts 1 to ALL_LIMIT (128); "", "0", "4x" and "200" all give the same message.
    if (value.empty() || *end != '\0' || n < 1 || n > static_cast<long>(ALL_LIMIT)) {
        error = format("--jobs takes a number from 1 to %zu", ALL_LIMIT);
        return false;
    }
    o.jobs = static_cast<unsigned>(n);
    return true;
}

// The help of --all and the message of setJobs name 128 in text, so a change of ALL_LIMIT must be
// made there too.
static_assert(ALL_LIMIT == 128, "the help of --all names the limit");

// Modes first, in the order --help shows them, then the options.
const OptionRow TABLE[] = {
    {.name = "dry-run", .letter = 'n',
     .help = "read the EEPROM and say what an update would change;\nwrite nothing",
     .chooses = Mode::dryRun, .modes = bit(Mode::dryRun), .forward = true},
    {.name = "verify-only", .help = "compare the EEPROM with IMAGE; write nothing",
     .chooses = Mode::verifyOnly, .modes = bit(Mode::verifyOnly), .forward = true},
    {.name = "read", .argument = A::required, .argumentName = "FILE",
     .help = "save the EEPROM's 8192 bytes to FILE (which must not\nexist; with --all, a name containing {})",
     .chooses = Mode::read, .modes = bit(Mode::read), .forward = true,
     .apply = [](Options& o, const std::string& v, std::string&) {
         // --read and --backup share saveTo. Both never reach a parse that succeeds together,
         // because --backup's modes lack read and the mode check refuses the pair.
         o.saveTo = v;
         return true;
     }},
    {.name = "info", .help = "describe IMAGE without touching a device", .chooses = Mode::info,
     .modes = bit(Mode::info)},
    {.name = "list", .help = "list the oscilloscopes found", .chooses = Mode::list, .modes = bit(Mode::list)},
    {.name = "history", .help = "print the journal of the updates made here", .chooses = Mode::history,
     .modes = bit(Mode::history)},
    {.name = "version", .letter = 'V', .help = "print the version and exit", .chooses = Mode::version,
     .modes = EVERY},
    {.name = "help", .letter = 'h', .help = "show this text", .chooses = Mode::help, .modes = EVERY},

    {.name = "device", .letter = 'd', .argument = A::required, .argumentName = "LOCATION",
     .help = "the oscilloscope at LOCATION, as --list prints it:\n"
             "usb:BUS-PORT[.PORT...]     attached to this machine\n"
             "usbip:HOST:PORT/BUSID      on a USB/IP server\n"
             "sim:N                      the simulated one",
     .modes = ONE_DEVICE,
     .apply = [](Options& o, const std::string& v, std::string& error) {
         // Stored even when refused. The only check is a colon, so "usb1-4" fails but any "x:y"
         // passes on to whatever opens it.
         o.device = v;
         if (v.find(':') != std::string::npos) return true;
         error = "--device takes a location as --list prints it (usb:..., usbip:..., sim:...)";
         return false;
     }},
    {.name = "all",
     .help = "every oscilloscope found (up to 128), each in a\nprocess of its own, at most --jobs at a time",
     .modes = ALL,
     .apply = [](Options& o, const std::string&, std::string&) {
         o.all = true;
         return true;
     }},
    {.name = "jobs", .argument = A::required, .argumentName = "N",
     .help = "with --all: how many at a time (default: twice the\nnumber of processors)", .modes = ALL,
     .resume = R::repeatedWithAll, .apply = setJobs},
    {.name = "wait", .argument = A::optional, .argumentName = "SECONDS",
     .help = "when no oscilloscope is there (or none at --device),\nwait for one, at most SECONDS "
             "(default: no limit)",
     .modes = ONE_DEVICE,
     .apply = [](Options& o, const std::string& v, std::string& error) {
         // Set before the value is checked; a bad value still fails the parse through the error
         // kept in parseOptions.
         o.wait = true;
         return setSeconds("--wait", v, o.waitSeconds, error);
     }},
    {.name = "repeat",
     .help = "after each oscilloscope, wait for it to leave and the\nnext to come, and go on with "
             "that one; Ctrl-C ends\nwith a tally",
     .modes = bit(Mode::update) | bit(Mode::verifyOnly),
     .apply = [](Options& o, const std::string&, std::string&) {
         o.repeat = true;
         return true;
     }},
    {.name = "confirm", .argument = A::optional, .argumentName = "SECONDS",
     .help = "after a verified update, ask for the power cycle and\nwait (120 s, or SECONDS) for the "
             "oscilloscope to come\nback and answer; Ctrl-C skips",
     .modes = bit(Mode::update), .forward = true, .resume = R::repeated,
     .apply = [](Options& o, const std::string& v, std::string& error) {
         o.confirm = true;
         return setSeconds("--confirm", v, o.confirmSeconds, error);
     }},
    {.name = "no-verify", .help = "do not read the EEPROM back after writing", .modes = bit(Mode::update),
     .forward = true, .resume = R::repeated,
     .apply = [](Options& o, const std::string&, std::string&) {
         // Paired with confirm in EXCLUSIVE, since a confirmation follows only a verified update.
         o.verify = false;
         return true;
     }},
    {.name = "backup", .argument = A::required, .argumentName = "FILE",
     .help = "save the current EEPROM contents to FILE first (FILE\nmust not exist; with --all, a name "
             "containing {},\nwhich becomes each oscilloscope's location)",
     .modes = bit(Mode::update) | bit(Mode::dryRun), .forward = true,
     .apply = [](Options& o, const std::string& v, std::string&) {
         o.saveTo = v;
         return true;
     }},
    {.name = "record", .argument = A::required, .argumentName = "FILE",
     .help = "record every USB transfer of the run into FILE (which\nmust not exist), a usbmon capture "
             "(pcap) for a bug\nreport",
     .modes = ONE_DEVICE,
     .apply = [](Options& o, const std::string& v, std::string& error) {
         o.record = v;
         // Catches "--record=", which getopt accepts as an empty value for a required argument.
         if (!v.empty()) return true;
         error = "--record needs a file name";
         return false;
     }},
    // What finishes an update that stopped half-way.
    {.name = "only-changed", .help = "write only the addresses whose contents differ",
     .modes = bit(Mode::update), .forward = true, .resume = R::added,
     .apply = [](Options& o, const std::string&, std::string&) {
         o.onlyChanged = true;
         return true;
     }},
    {.name = "force",
     .help = "write an image whose header names identifiers this\ntool could not find the oscilloscope "
             "by afterwards",
     .modes = bit(Mode::update) | bit(Mode::dryRun), .forward = true, .resume = R::repeated,
     .apply = [](Options& o, const std::string&, std::string&) {
         o.force = true;
         return true;
     }},
    {.name = "usbip", .argument = A::required, .argumentName = "HOST[:PORT]",
     .help = "look for oscilloscopes on this USB/IP server (port\n3240 unless given; repeatable), in "
             "place of\nROMWRITE_USBIP's",
     .modes = ONE_DEVICE | bit(Mode::list), .forward = true, .resume = R::repeated,
     .apply = [](Options& o, const std::string& v, std::string& error) {
         std::string why;
         // A missing result means the text did not parse and `why` says why; an empty list means
         // it held no server.
         const auto servers = windrvr::parseUsbipServers(v, why);
         if (!servers || servers->empty()) {
             error = servers ? std::string("--usbip needs a server") : "--usbip: " + why;
             return false;
         }
         // The optional is created on the first --usbip only, so its presence marks that the
         // option was given at all. Each later --usbip appends rather than replaces: "--usbip a
         // --usbip b" gives both servers.
         if (!o.usbipServers) o.usbipServers.emplace();
         o.usbipServers->insert(o.usbipServers->end(), servers->begin(), servers->end());
         return true;
     }},
    {.name = "json",
     .help = "print one JSON document on stdout (with every mode\nbut --help and --version); messages go "
             "to stderr",
     .modes = EVERY,
     .apply = [](Options& o, const std::string&, std::string&) {
         // Last of json and json-lines would win, but EXCLUSIVE refuses the two together.
         o.format = Format::json;
         return true;
     }},
    {.name = "json-lines",
     .help = "print progress and the result as JSON lines on\nstdout, one object a line, as they happen",
     .modes = ONE_DEVICE,
     .apply = [](Options& o, const std::string&, std::string&) {
         o.format = Format::lines;
         return true;
     }},
    {.name = "quiet", .letter = 'q', .help = "print nothing but errors", .modes = EVERY,
     .apply = [](Options& o, const std::string&, std::string&) {
         o.quiet = true;
         return true;
     }},
    {.name = "verbose", .letter = 'v', .help = "name each step; twice: also every USB transfer",
     .modes = EVERY, .forward = true,
     .apply = [](Options& o, const std::string&, std::string&) {
         // Counts repeats: -vv, or -v -v, gives 2, which Output reads as "also every USB
         // transfer".
         ++o.verbose;
         return true;
     }},
};

}  // namespace

// The table itself, read-only, for callers outside this file such as those building commands from
// Options::given.
const std::span<const OptionRow> OPTION_ROWS = TABLE;

namespace {

// Two options that cannot be given together, whatever the mode.
const std::pair<const char*, const char*> EXCLUSIVE[] = {
    {"quiet", "verbose"},
    {"all", "device"},
    {"json", "json-lines"},
    {"confirm", "no-verify"},
    {"all", "record"},  // one recording is of one oscilloscope
};

// The option as the user typed it: the long one's name, or the one letter
// of a short one (which may stand in a group such as -qx).
std::string given(const std::string& argument, int letter) {
    // A long option, cut at '=': "--jobs=0" gives "--jobs".
    if (argument.rfind("--", 0) == 0) return argument.substr(0, argument.find('='));
    // A short one is rebuilt from getopt's optopt letter, so "-qx" reports "-x" rather than the
    // whole group. A code outside 1 to 127 falls back to the whole argument.
    return letter > 0 && letter < 128 ? std::string("-") + static_cast<char>(letter) : argument;
}

bool wasGiven(const Options& o, const char* name) {
    // A linear scan of the options in the order given. The tables are small, so each check walks
    // the whole list.
    for (const auto& g : o.given)
        if (std::string(g.option->name) == name) return true;
    return false;
}

const char* const ENVIRONMENT_AND_CODES =
    "environment:\n"
    "  ROMWRITE_USBIP=HOST[:PORT],...\n"
    "                                also look for oscilloscopes on these USB/IP\n"
    "                                servers (port 3240 unless given; unset: no\n"
    "                                network connection)\n"
    "  ROMWRITE_SIMULATE=FILE        a simulated oscilloscope whose EEPROM is FILE\n"
    "  ROMWRITE_LIBUSB=off           leave this machine's USB devices out\n"
    "  ROMWRITE_USBIP_IN_FLIGHT=N    requests kept in flight on USB/IP (1-256, 32)\n"
    "\n"
    "exit codes:\n"
    "  0   done (and verified; --verify-only: identical; --confirm: it came back\n"
    "      and answers; --repeat: every one)\n"
    "  1   image refused\n"
    "  2   no oscilloscope found, several found without --device, more than --all\n"
    "      takes, or it could not be opened\n"
    "  3   a write failed, or reading the EEPROM before writing (or for --read)\n"
    "      failed\n"
    "  4   verification found a difference, or could not read the EEPROM back\n"
    "  5   --confirm: the oscilloscope was not power-cycled, did not come back,\n"
    "      or does not answer\n"
    "  6   --confirm: it came back with identifiers this tool does not reach\n"
    "  64  usage error (also: a setting that cannot be read, the backup file\n"
    "      exists or cannot be written, or the recording cannot be created)\n"
    "  130 interrupted (Ctrl-C)\n"
    "\n"
    "examples:\n"
    "  romwrite-cli --list\n"
    "  romwrite-cli --device usb:1-4 --backup old.bin firmware.iic\n"
    "  romwrite-cli --read eeprom.bin\n"
    "  romwrite-cli --verify-only firmware.iic\n"
    "  romwrite-cli --repeat --confirm firmware.iic\n";

}  // namespace

std::string usage() {
    std::string text =
        "usage: romwrite-cli [options] IMAGE\n"
        "       romwrite-cli --dry-run | --verify-only [options] IMAGE\n"
        "       romwrite-cli --read FILE [options]\n"
        "       romwrite-cli --info IMAGE\n"
        "       romwrite-cli --list\n"
        "       romwrite-cli --history\n"
        "\n"
        "Writes the first 7168 bytes of a firmware boot image (.iic) into the\n"
        "oscilloscope's EEPROM, one byte per request, then reads it back to verify.\n"
        "With several oscilloscopes attached, choose one with --device (or --all).\n";
    // Because TABLE lists every mode row before any other row, each heading is printed once, just
    // before the first row of its kind.
    bool modes = false, options = false;
    for (const OptionRow& s : TABLE) {
        if (s.chooses && !modes) {
            text += "\nmodes (one at a time; without one, IMAGE is written):\n";
            modes = true;
        }
        if (!s.chooses && !options) {
            text += "\noptions:\n";
            options = true;
        }
        // The letter column ("  -h, ") or six spaces keeps every "--name" starting in the same
        // column.
        std::string tag = s.letter ? std::string("  -") + s.letter + ", --" : std::string("      --");
        tag += s.name;
        // An optional value shows as "--wait[=SECONDS]", matching getopt's rule that it must be
        // attached with '='. A required one shows after a space.
        if (s.argumentName)
            tag += s.argument == A::optional ? std::string("[=") + s.argumentName + "]"
                                             : std::string(" ") + s.argumentName;
        // A tag too long for its column stands on a line of its own.
        if (tag.size() > 23) {
            text += tag + "\n";
            tag.clear();
        }
        tag.resize(25, ' ');
        std::string help = s.help;
        // Each "\n" in a row's help starts a new line indented to column 25, under the first.
        for (size_t nl; (nl = help.find('\n')) != std::string::npos;) {
            text += tag + help.substr(0, nl) + "\n";
            tag = std::string(25, ' ');
            help.erase(0, nl + 1);
        }
        text += tag + help + "\n";
    }
    return text + "\n" + ENVIRONMENT_AND_CODES;
}

bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    // Starts from the defaults, so nothing from an earlier parse into the same object survives.
    options = Options{};
    // getopt_long needs writable char* and GNU getopt permutes argv to move operands last, so it
    // works on copies and leaves `args` as given.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    std::string program = PROGRAM;
    argv.push_back(program.data());
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<option> longOptions;
    // A leading ':' makes getopt return ':' rather than '?' for a missing required value, so the
    // two errors below can be told apart.
    std::string letters = ":";
    for (size_t i = 0; i < std::size(TABLE); ++i) {
        const OptionRow& s = TABLE[i];
        const int has = s.argument == A::required   ? required_argument
                        : s.argument == A::optional ? optional_argument
                                                    : no_argument;
        // Long options report 256 plus their row index, above any letter, so the row is found
        // without a search: "jobs", row 10, comes back as 266.
        longOptions.push_back({s.name, has, nullptr, 256 + static_cast<int>(i)});
        // Only a required argument gets a ':'; rows with an optional argument have no letter.
        if (s.letter) letters += std::string(1, s.letter) + (has == required_argument ? ":" : "");
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt keeps state between calls: each parse starts it afresh (0), and
    // it reports nothing itself. Operands may stand between options, as
    // users type them; "--" ends the options.
    optind = 0;
    opterr = 0;
    // Counts the program name but not the closing nullptr.
    const int argc = static_cast<int>(argv.size()) - 1;
    const OptionRow* modeOption = nullptr;
    std::string conflict;
    int c;
    while ((c = getopt_long(argc, argv.data(), letters.c_str(), longOptions.data(), nullptr)) != -1) {
        const OptionRow* s = nullptr;
        if (c >= 256) {
            s = &TABLE[c - 256];
        } else {
            // '?' and ':' match no row, since no row has those letters, so `s` stays null for an
            // unknown option or a missing value.
            for (const OptionRow& candidate : TABLE)
                if (candidate.letter == c) s = &candidate;
        }
        if (s == nullptr) {
            // optind already points past the argument getopt just read, so optind - 1 is the one
            // at fault.
            const std::string what = given(argv[static_cast<size_t>(optind - 1)], optopt);
            // These fail at once, even with --help given, because the loop returns before the help
            // check below.
            error = c == ':' ? what + " needs a value" : "unknown option " + what;
            return false;
        }
        const std::string value = optarg ? optarg : "";
        if (s->chooses) {
            // Only the first pair of different modes is kept. Repeating one mode, as in "--read a
            // --read b", is no conflict, and the later value wins in saveTo.
            if (modeOption && modeOption->chooses != s->chooses && conflict.empty())
                conflict = std::string("--") + modeOption->name + " and --" + s->name;
            if (!modeOption) modeOption = s;
        }
        std::string bad;
        // Parsing goes on after a bad value and keeps the first message. That lets a later --help
        // or --version still win, and lets a conflict below be reported in its place.
        if (s->apply && !s->apply(options, value, bad) && error.empty()) error = bad;
        // Recorded even when apply refused the value, so the exclusive and mode checks see every
        // option typed.
        options.given.push_back({s, value});
    }
    if (modeOption) options.mode = *modeOption->chooses;
    // Asked for on any command line; a help wins over a version.
    if (wasGiven(options, "help") || wasGiven(options, "version")) {
        // "--version --help" prints help. Any conflict or bad value met so far is discarded.
        options.mode = wasGiven(options, "help") ? Mode::help : Mode::version;
        error.clear();
        return true;
    }
    // After GNU permutation every operand stands between optind and argc, wherever it was typed.
    std::vector<std::string> operands(argv.begin() + optind, argv.begin() + argc);
    if (operands.size() > 1) {
        error = "more than one image given";
        return false;
    }
    if (!operands.empty()) options.image = operands[0];
    if (!conflict.empty()) {
        error = conflict + " do not go together";
        return false;
    }
    for (const auto& [first, second] : EXCLUSIVE)
        if (wasGiven(options, first) && wasGiven(options, second)) {
            error = std::string("--") + first + " and --" + second + " do not go together";
            return false;
        }
    // Runs only when a mode option was given; an update chosen by default skips it. For example,
    // "--read F --backup B" fails here because --backup's modes are update and dry-run only.
    for (const auto& g : options.given)
        if (modeOption && (g.option->modes & bit(options.mode)) == 0) {
            error = std::string("--") + modeOption->name + " and --" + g.option->name +
                    " do not go together";
            return false;
        }
    // Value errors come after the structural checks, so "--all --device x --jobs 0" reports the
    // exclusive pair, not the jobs range.
    if (!error.empty()) return false;  // a value an option cannot take
    if (wasGiven(options, "jobs") && !options.all) {
        error = "--jobs goes with --all";
        return false;
    }
    const bool takesImage = modeRow(options.mode).image;
    if (!takesImage && !options.image.empty()) {
        error = std::string("--") + modeOption->name + " takes no image";
        return false;
    }
    if (takesImage && options.image.empty()) {
        error = "no image given";
        return false;
    }
    // Each child of --all needs its own file, so "old.bin" is refused while "old-{}.bin" passes.
    // The message names --read or --backup by the mode.
    if (options.all && !options.saveTo.empty() && options.saveTo.find("{}") == std::string::npos) {
        error = std::string("--all needs a --") + (options.mode == Mode::read ? "read" : "backup") +
                " name containing {} (one file per oscilloscope)";
        return false;
    }
    return true;
}

}  // namespace cli
