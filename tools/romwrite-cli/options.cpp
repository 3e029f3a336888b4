#include "tools/romwrite-cli/options.h"

#include <getopt.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "romwrite/version.h"
#include "tools/romwrite-cli/output.h"

namespace cli {

const char* const PROGRAM = "romwrite-cli";
const char* const VERSION = romwrite::VERSION;

namespace {

using Modes = unsigned;
constexpr Modes bit(Mode m) { return 1u << static_cast<unsigned>(m); }
constexpr Modes ONE_DEVICE = bit(Mode::update) | bit(Mode::dryRun) | bit(Mode::read) | bit(Mode::verifyOnly);
constexpr Modes EVERY = ONE_DEVICE | bit(Mode::info) | bit(Mode::list) | bit(Mode::history);

}  // namespace

struct OptionEntry {
    const char* name;  // the long option
    char letter;       // the short one; 0: none
    enum Argument { none, required, optional } argument;
    const char* argumentName;
    const char* help;  // lines, "\n" between them
    bool setsMode;     // a mode option: it chooses `mode`
    Mode mode;
    Modes modes;       // the modes it goes with
    bool forward;      // each child of --all is given it too
    bool resume;       // the resume command repeats it
    bool (*apply)(Options&, const std::string& value, std::string& error);
};

namespace {

using A = OptionEntry::Argument;

bool setNothing(Options&, const std::string&, std::string&) { return true; }

// A number of seconds from 1 to a day; "" (none given) leaves `seconds`.
bool setSeconds(const char* option, const std::string& value, int& seconds, std::string& error) {
    if (value.empty()) return true;
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (*end != '\0' || n < 1 || n > 86400) {
        error = format("%s takes a number of seconds from 1 to 86400", option);
        return false;
    }
    seconds = static_cast<int>(n);
    return true;
}

bool setJobs(Options& o, const std::string& value, std::string& error) {
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < 1 || n > static_cast<long>(ALL_LIMIT)) {
        error = format("--jobs takes a number from 1 to %zu", ALL_LIMIT);
        return false;
    }
    o.jobs = static_cast<unsigned>(n);
    return true;
}

static_assert(ALL_LIMIT == 128, "the help of --all names the limit");

// Modes first, in the order --help shows them, then the options.
const OptionEntry TABLE[] = {
    {"dry-run", 'n', A::none, nullptr,
     "read the EEPROM and say what an update would change;\nwrite nothing", true, Mode::dryRun,
     bit(Mode::dryRun), true, false, setNothing},
    {"verify-only", 0, A::none, nullptr, "compare the EEPROM with IMAGE; write nothing", true,
     Mode::verifyOnly, bit(Mode::verifyOnly), true, false, setNothing},
    {"read", 0, A::required, "FILE",
     "save the EEPROM's 8192 bytes to FILE (which must not\nexist; with --all, a name "
     "containing {})",
     true, Mode::read, bit(Mode::read), true, false,
     [](Options& o, const std::string& v, std::string&) {
         o.saveTo = v;
         return true;
     }},
    {"info", 0, A::none, nullptr, "describe IMAGE without touching a device", true, Mode::info,
     bit(Mode::info), false, false, setNothing},
    {"list", 0, A::none, nullptr, "list the oscilloscopes found", true, Mode::list, bit(Mode::list),
     false, false, setNothing},
    {"history", 0, A::none, nullptr, "print the journal of the updates made here", true, Mode::history,
     bit(Mode::history), false, false, setNothing},
    {"version", 'V', A::none, nullptr, "print the version and exit", true, Mode::version, EVERY,
     false, false, setNothing},
    {"help", 'h', A::none, nullptr, "show this text", true, Mode::help, EVERY, false, false,
     setNothing},

    {"device", 'd', A::required, "LOCATION",
     "the oscilloscope at LOCATION, as --list prints it:\n"
     "usb:BUS-PORT[.PORT...]     attached to this machine\n"
     "usbip:HOST:PORT/BUSID      on a USB/IP server\n"
     "sim:N                      the simulated one",
     false, Mode::update, ONE_DEVICE, false, false,
     [](Options& o, const std::string& v, std::string& error) {
         o.device = v;
         if (v.find(':') != std::string::npos) return true;
         error = "--device takes a location as --list prints it (usb:..., usbip:..., sim:...)";
         return false;
     }},
    {"all", 0, A::none, nullptr,
     "every oscilloscope found (up to 128), each in a\nprocess of its own, at most --jobs at a time", false,
     Mode::update, bit(Mode::update) | bit(Mode::read) | bit(Mode::verifyOnly), false, false,
     [](Options& o, const std::string&, std::string&) {
         o.all = true;
         return true;
     }},
    {"jobs", 0, A::required, "N",
     "with --all: how many at a time (default: twice the\nnumber of processors)", false,
     Mode::update, bit(Mode::update) | bit(Mode::read) | bit(Mode::verifyOnly), false, true, setJobs},
    {"wait", 0, A::optional, "SECONDS",
     "when no oscilloscope is there (or none at --device),\nwait for one, at most SECONDS "
     "(default: no limit)",
     false, Mode::update, ONE_DEVICE, false, false,
     [](Options& o, const std::string& v, std::string& error) {
         o.wait = true;
         return setSeconds("--wait", v, o.waitSeconds, error);
     }},
    {"repeat", 0, A::none, nullptr,
     "after each oscilloscope, wait for it to leave and the\nnext to come, and go on with "
     "that one; Ctrl-C ends\nwith a tally",
     false, Mode::update, bit(Mode::update) | bit(Mode::verifyOnly), false, false,
     [](Options& o, const std::string&, std::string&) {
         o.repeat = true;
         return true;
     }},
    {"confirm", 0, A::optional, "SECONDS",
     "after a verified update, ask for the power cycle and\nwait (120 s, or SECONDS) for the "
     "oscilloscope to come\nback and answer; Ctrl-C skips",
     false, Mode::update, bit(Mode::update), true, true,
     [](Options& o, const std::string& v, std::string& error) {
         o.confirm = true;
         return setSeconds("--confirm", v, o.confirmSeconds, error);
     }},
    {"no-verify", 0, A::none, nullptr, "do not read the EEPROM back after writing", false,
     Mode::update, bit(Mode::update), true, true,
     [](Options& o, const std::string&, std::string&) {
         o.verify = false;
         return true;
     }},
    {"backup", 0, A::required, "FILE",
     "save the current EEPROM contents to FILE first (FILE\nmust not exist; with --all, a name "
     "containing {},\nwhich becomes each oscilloscope's location)",
     false, Mode::update, bit(Mode::update) | bit(Mode::dryRun), true, false,
     [](Options& o, const std::string& v, std::string&) {
         o.saveTo = v;
         return true;
     }},
    {"record", 0, A::required, "FILE",
     "record every USB transfer of the run into FILE (which\nmust not exist), a usbmon capture "
     "(pcap) for a bug\nreport",
     false, Mode::update, ONE_DEVICE, false, false,
     [](Options& o, const std::string& v, std::string& error) {
         o.record = v;
         if (!v.empty()) return true;
         error = "--record needs a file name";
         return false;
     }},
    {"only-changed", 0, A::none, nullptr, "write only the addresses whose contents differ", false,
     Mode::update, bit(Mode::update), true, false,
     [](Options& o, const std::string&, std::string&) {
         o.onlyChanged = true;
         return true;
     }},
    {"force", 0, A::none, nullptr,
     "write an image whose header names identifiers this\ntool could not find the oscilloscope "
     "by afterwards",
     false, Mode::update, bit(Mode::update) | bit(Mode::dryRun), true, true,
     [](Options& o, const std::string&, std::string&) {
         o.force = true;
         return true;
     }},
    {"json", 0, A::none, nullptr,
     "print one JSON document on stdout (with every mode\nbut --help and --version); messages go "
     "to stderr",
     false, Mode::update, EVERY, false, false,
     [](Options& o, const std::string&, std::string&) {
         o.format = Format::json;
         return true;
     }},
    {"json-lines", 0, A::none, nullptr,
     "print progress and the result as JSON lines on\nstdout, one object a line, as they happen",
     false, Mode::update, ONE_DEVICE, false, false,
     [](Options& o, const std::string&, std::string&) {
         o.format = Format::lines;
         return true;
     }},
    {"quiet", 'q', A::none, nullptr, "print nothing but errors", false, Mode::update, EVERY, false,
     false,
     [](Options& o, const std::string&, std::string&) {
         o.quiet = true;
         return true;
     }},
    {"verbose", 'v', A::none, nullptr, "name each step; twice: also every USB transfer", false,
     Mode::update, EVERY, true, false,
     [](Options& o, const std::string&, std::string&) {
         ++o.verbose;
         return true;
     }},
};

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
    if (argument.rfind("--", 0) == 0) return argument.substr(0, argument.find('='));
    return letter > 0 && letter < 128 ? std::string("-") + static_cast<char>(letter) : argument;
}

bool wasGiven(const Options& o, const char* name) {
    for (const auto& g : o.given)
        if (std::string(g.entry->name) == name) return true;
    return false;
}

const char* const ENVIRONMENT_AND_CODES =
    "environment:\n"
    "  ROMWRITE_USBIP=HOST:PORT,...  also look for oscilloscopes on these USB/IP\n"
    "                                servers (unset: no network connection)\n"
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

const char* modeName(Mode mode) {
    switch (mode) {
    case Mode::update: return "update";
    case Mode::dryRun: return "dry-run";
    case Mode::read: return "read";
    case Mode::verifyOnly: return "verify-only";
    case Mode::info: return "info";
    case Mode::list: return "list";
    case Mode::history: return "history";
    case Mode::help: return "help";
    case Mode::version: return "version";
    }
    return "unknown";
}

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
    bool modes = false, options = false;
    for (const OptionEntry& s : TABLE) {
        if (s.setsMode && !modes) {
            text += "\nmodes (one at a time; without one, IMAGE is written):\n";
            modes = true;
        }
        if (!s.setsMode && !options) {
            text += "\noptions:\n";
            options = true;
        }
        std::string tag = s.letter ? std::string("  -") + s.letter + ", --" : std::string("      --");
        tag += s.name;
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
    options = Options{};
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    std::string program = PROGRAM;
    argv.push_back(program.data());
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<option> longOptions;
    std::string letters = ":";
    for (size_t i = 0; i < std::size(TABLE); ++i) {
        const OptionEntry& s = TABLE[i];
        const int has = s.argument == A::required   ? required_argument
                        : s.argument == A::optional ? optional_argument
                                                    : no_argument;
        longOptions.push_back({s.name, has, nullptr, 256 + static_cast<int>(i)});
        if (s.letter) letters += std::string(1, s.letter) + (has == required_argument ? ":" : "");
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt keeps state between calls: each parse starts it afresh (0), and
    // it reports nothing itself. Operands may stand between options, as
    // users type them; "--" ends the options.
    optind = 0;
    opterr = 0;
    const int argc = static_cast<int>(argv.size()) - 1;
    const OptionEntry* modeOption = nullptr;
    std::string conflict;
    int c;
    while ((c = getopt_long(argc, argv.data(), letters.c_str(), longOptions.data(), nullptr)) != -1) {
        const OptionEntry* s = nullptr;
        if (c >= 256) {
            s = &TABLE[c - 256];
        } else {
            for (const OptionEntry& candidate : TABLE)
                if (candidate.letter == c) s = &candidate;
        }
        if (s == nullptr) {
            const std::string what = given(argv[static_cast<size_t>(optind - 1)], optopt);
            error = c == ':' ? what + " needs a value" : "unknown option " + what;
            return false;
        }
        const std::string value = optarg ? optarg : "";
        if (s->setsMode) {
            if (modeOption && modeOption->mode != s->mode && conflict.empty())
                conflict = std::string("--") + modeOption->name + " and --" + s->name;
            if (!modeOption) modeOption = s;
        }
        std::string bad;
        if (!s->apply(options, value, bad) && error.empty()) error = bad;
        options.given.push_back({s, value});
    }
    if (modeOption) options.mode = modeOption->mode;
    // Asked for on any command line; a help wins over a version.
    if (wasGiven(options, "help") || wasGiven(options, "version")) {
        options.mode = wasGiven(options, "help") ? Mode::help : Mode::version;
        error.clear();
        return true;
    }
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
    for (const auto& g : options.given)
        if (modeOption && (g.entry->modes & bit(options.mode)) == 0) {
            error = std::string("--") + modeOption->name + " and --" + g.entry->name +
                    " do not go together";
            return false;
        }
    if (!error.empty()) return false;  // a value an option cannot take
    if (wasGiven(options, "jobs") && !options.all) {
        error = "--jobs goes with --all";
        return false;
    }
    const bool takesImage =
        options.mode != Mode::read && options.mode != Mode::list && options.mode != Mode::history;
    if (!takesImage && !options.image.empty()) {
        error = std::string("--") + modeOption->name + " takes no image";
        return false;
    }
    if (takesImage && options.image.empty()) {
        error = "no image given";
        return false;
    }
    if (options.all && !options.saveTo.empty() && options.saveTo.find("{}") == std::string::npos) {
        error = std::string("--all needs a --") + (options.mode == Mode::read ? "read" : "backup") +
                " name containing {} (one file per oscilloscope)";
        return false;
    }
    return true;
}

std::vector<std::string> childArguments(const Options& options, const std::string& location,
                                        const std::string& fileName) {
    std::vector<std::string> args = {"--device", location, "--json-lines"};
    for (const auto& g : options.given) {
        if (!g.entry->forward) continue;
        if (g.entry->argument == A::optional) {
            args.push_back(std::string("--") + g.entry->name + (g.value.empty() ? "" : "=" + g.value));
            continue;
        }
        args.push_back(std::string("--") + g.entry->name);
        if (g.entry->argument == A::required)
            args.push_back(g.value.find("{}") != std::string::npos ? fileName : g.value);
    }
    if (!options.image.empty()) args.insert(args.end(), {"--", options.image});
    return args;
}

std::string shellWord(const std::string& text) {
    bool plain = !text.empty();
    for (const char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("@%+=:,./-_").find(c) !=
                                                                  std::string_view::npos))
            plain = false;
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string resumeCommand(const Options& options, const std::string& location) {
    std::string command = PROGRAM;
    command += location.empty() ? " --all" : " --device " + shellWord(location);
    for (const auto& g : options.given) {
        if (!g.entry->resume) continue;
        if (!location.empty() && std::string(g.entry->name) == "jobs") continue;  // --all's alone
        command += std::string(" --") + g.entry->name;
        if (g.entry->argument == A::optional && !g.value.empty()) command += "=" + shellWord(g.value);
        if (g.entry->argument == A::required) command += " " + shellWord(g.value);
    }
    return command + " --only-changed " +
           (options.image.rfind('-', 0) == 0 ? "-- " : "") + shellWord(options.image);
}

}  // namespace cli
