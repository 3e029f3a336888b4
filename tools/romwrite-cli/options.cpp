#include "tools/romwrite-cli/options.h"

#include <getopt.h>

#include <utility>

#include "romwrite/version.h"

namespace cli {

const char* const PROGRAM = "romwrite-cli";
const char* const VERSION = romwrite::VERSION;

const char* const USAGE =
    "usage: romwrite-cli [options] IMAGE\n"
    "       romwrite-cli --info IMAGE\n"
    "       romwrite-cli --list\n"
    "\n"
    "Writes the first 7168 bytes of a firmware boot image (.iic) into the\n"
    "oscilloscope's EEPROM, one byte per request, then reads it back to verify.\n"
    "With several oscilloscopes attached, choose one with --device (or --all).\n"
    "\n"
    "options:\n"
    "  -d, --device LOCATION  the oscilloscope at LOCATION, as --list prints it:\n"
    "                         usb:BUS-PORT[.PORT...]     attached to this machine\n"
    "                         usbip:HOST:PORT/BUSID      on a USB/IP server\n"
    "                         sim:N                      the simulated one\n"
    "      --all              update every oscilloscope found, all at the same time\n"
    "  -n, --dry-run          read the EEPROM and say what an update would change;\n"
    "                         write nothing\n"
    "      --no-verify        do not read the EEPROM back after writing\n"
    "      --backup FILE      save the current EEPROM contents to FILE first (FILE\n"
    "                         must not exist; with --all, a name containing {},\n"
    "                         which becomes each oscilloscope's location)\n"
    "      --only-changed     write only the addresses whose contents differ\n"
    "      --force            write an image whose header names identifiers this\n"
    "                         tool could not find the oscilloscope by afterwards\n"
    "      --info             describe IMAGE without touching a device\n"
    "      --list             list the oscilloscopes found\n"
    "      --json             print one JSON document on stdout (with --list,\n"
    "                         --info, --dry-run and updates); messages go to stderr\n"
    "  -q, --quiet            print nothing but errors\n"
    "  -v, --verbose          name each step; twice: also every USB transfer\n"
    "  -V, --version          print the version and exit\n"
    "  -h, --help             show this text\n"
    "\n"
    "environment:\n"
    "  ROMWRITE_USBIP=HOST:PORT,...  also look for oscilloscopes on these USB/IP\n"
    "                                servers (unset: no network connection)\n"
    "  ROMWRITE_SIMULATE=FILE        a simulated oscilloscope whose EEPROM is FILE\n"
    "  ROMWRITE_LIBUSB=off           leave this machine's USB devices out\n"
    "\n"
    "exit codes:\n"
    "  0   done (and verified)\n"
    "  1   image refused\n"
    "  2   no oscilloscope found, several found without --device, or it could not\n"
    "      be opened\n"
    "  3   a write failed, or reading the EEPROM before writing failed\n"
    "  4   verification found a difference, or could not read the EEPROM back\n"
    "  64  usage error (also: the backup file exists)\n"
    "  130 interrupted (Ctrl-C)\n"
    "\n"
    "examples:\n"
    "  romwrite-cli --list\n"
    "  romwrite-cli --device usb:1-4 --backup old.bin firmware.iic\n";

namespace {

enum LongOnly {
    OPT_ALL = 256,
    OPT_NO_VERIFY,
    OPT_BACKUP,
    OPT_ONLY_CHANGED,
    OPT_FORCE,
    OPT_INFO,
    OPT_LIST,
    OPT_JSON,
};

const option LONG_OPTIONS[] = {
    {"device", required_argument, nullptr, 'd'},
    {"all", no_argument, nullptr, OPT_ALL},
    {"dry-run", no_argument, nullptr, 'n'},
    {"no-verify", no_argument, nullptr, OPT_NO_VERIFY},
    {"backup", required_argument, nullptr, OPT_BACKUP},
    {"only-changed", no_argument, nullptr, OPT_ONLY_CHANGED},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"info", no_argument, nullptr, OPT_INFO},
    {"list", no_argument, nullptr, OPT_LIST},
    {"json", no_argument, nullptr, OPT_JSON},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The first pair of options given together that cannot be; empty if none.
std::string conflict(const Options& o) {
    if (o.info && o.list) return "--info and --list";
    if (o.quiet && o.verbose > 0) return "--quiet and --verbose";
    if (o.all && !o.device.empty()) return "--all and --device";
    if (o.info || o.list) {
        const std::string mode = o.info ? "--info" : "--list";
        for (const auto& [given, name] : {std::pair{!o.device.empty(), "--device"},
                                          {o.all, "--all"},
                                          {o.dryRun, "--dry-run"},
                                          {!o.backup.empty(), "--backup"},
                                          {o.onlyChanged, "--only-changed"},
                                          {o.force, "--force"},
                                          {!o.verify, "--no-verify"}})
            if (given) return mode + " and " + name;
    }
    if (o.dryRun) {
        if (!o.backup.empty()) return "--dry-run and --backup";
        if (o.onlyChanged) return "--dry-run and --only-changed";
        if (!o.verify) return "--dry-run and --no-verify";
        if (o.all) return "--dry-run and --all";
    }
    return "";
}

// The option as the user typed it: the long one's name, or the one letter
// of a short one (which may stand in a group such as -qx).
std::string given(const std::string& argument, int letter) {
    if (argument.rfind("--", 0) == 0) return argument.substr(0, argument.find('='));
    return letter > 0 && letter < 128 ? std::string("-") + static_cast<char>(letter) : argument;
}

}  // namespace

bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    options = Options{};
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    std::string program = PROGRAM;
    argv.push_back(program.data());
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    // getopt keeps state between calls: each parse starts it afresh (0), and
    // it reports nothing itself. Operands may stand between options, as
    // users type them; "--" ends the options.
    optind = 0;
    opterr = 0;
    const int argc = static_cast<int>(argv.size()) - 1;
    int c;
    while ((c = getopt_long(argc, argv.data(), ":d:nqvVh", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'd': options.device = optarg; break;
        case 'n': options.dryRun = true; break;
        case 'q': options.quiet = true; break;
        case 'v': ++options.verbose; break;
        case 'V': options.version = true; break;
        case 'h': options.help = true; break;
        case OPT_ALL: options.all = true; break;
        case OPT_NO_VERIFY: options.verify = false; break;
        case OPT_BACKUP: options.backup = optarg; break;
        case OPT_ONLY_CHANGED: options.onlyChanged = true; break;
        case OPT_FORCE: options.force = true; break;
        case OPT_INFO: options.info = true; break;
        case OPT_LIST: options.list = true; break;
        case OPT_JSON: options.json = true; break;
        case ':':
            error = given(argv[static_cast<size_t>(optind - 1)], optopt) + " needs a value";
            return false;
        default:
            error = "unknown option " + given(argv[static_cast<size_t>(optind - 1)], optopt);
            return false;
        }
    }
    std::vector<std::string> operands(argv.begin() + optind, argv.begin() + argc);
    if (options.help || options.version) return true;
    if (operands.size() > 1) {
        error = "more than one image given";
        return false;
    }
    if (!operands.empty()) options.image = operands[0];
    if (const std::string pair = conflict(options); !pair.empty()) {
        error = pair + " do not go together";
        return false;
    }
    if (options.list) {
        if (!options.image.empty()) {
            error = "--list takes no image";
            return false;
        }
        return true;
    }
    if (options.image.empty()) {
        error = "no image given";
        return false;
    }
    if (options.all && !options.backup.empty() && options.backup.find("{}") == std::string::npos) {
        error = "--all needs a --backup name containing {} (one file per oscilloscope)";
        return false;
    }
    if (!options.device.empty() && options.device.find(':') == std::string::npos) {
        error = "--device takes a location as --list prints it (usb:..., usbip:..., sim:...)";
        return false;
    }
    return true;
}

std::vector<std::string> childArguments(const Options& options, const std::string& location,
                                        const std::string& backup) {
    std::vector<std::string> args = {"--device", location, "--json"};
    if (options.quiet) args.push_back("--quiet");
    for (int i = 0; i < options.verbose; ++i) args.push_back("--verbose");
    if (!options.verify) args.push_back("--no-verify");
    if (options.onlyChanged) args.push_back("--only-changed");
    if (options.force) args.push_back("--force");
    if (!backup.empty()) args.insert(args.end(), {"--backup", backup});
    args.insert(args.end(), {"--", options.image});
    return args;
}

}  // namespace cli
