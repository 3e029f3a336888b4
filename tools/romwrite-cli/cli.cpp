#include "tools/romwrite-cli/cli.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "romwrite/version.h"
#include "tools/romwrite-cli/image_info.h"
#include "tools/romwrite/firmware_image.h"
#include "tools/romwrite/usb.h"

namespace cli {

const char* const USAGE =
    "usage: romwrite-cli [options] IMAGE\n"
    "       romwrite-cli --info IMAGE\n"
    "       romwrite-cli --list\n"
    "\n"
    "Writes the first 7168 bytes of a firmware boot image (.iic) into the\n"
    "oscilloscope's EEPROM, one byte per request, then reads it back to verify.\n"
    "\n"
    "options:\n"
    "  --no-verify       do not read the EEPROM back after writing\n"
    "  --backup FILE     save the current EEPROM contents to FILE first\n"
    "                    (FILE must not exist)\n"
    "  --only-changed    write only the addresses whose contents differ\n"
    "  --quiet           print nothing but errors\n"
    "  --info            describe IMAGE without touching a device\n"
    "  --list            list the oscilloscopes found\n"
    "  --help            show this text\n"
    "  -V, --version     print the program's version\n"
    "\n"
    "exit codes:\n"
    "  0   done (and verified)\n"
    "  1   image refused\n"
    "  2   no oscilloscope found, or it could not be opened\n"
    "  3   a write failed\n"
    "  4   verification found a difference\n"
    "  64  usage error\n"
    "  130 interrupted (Ctrl-C)\n";

namespace {

constexpr int32_t TIMEOUT = 500;
constexpr int32_t BLOCK = EEPROM_READ_SIZE;
constexpr int32_t EEPROM_BYTES = IMAGE_BUFFER_SIZE;

const char* const ADVICE =
    "Do not power off or unplug the oscilloscope: it keeps running its old firmware\n"
    "until it is powered off. Run the update again.\n";

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Reads [first, end) with 64-byte reads; address 0 cannot be read. The last
// block is moved back so no read runs past the EEPROM's end.
bool readRange(USB& usb, int32_t first, int32_t end, std::vector<uint8_t>& contents,
               int32_t& failedAt) {
    uint8_t block[BLOCK];
    for (int32_t at = first; at < end; at += BLOCK) {
        const int32_t start = at + BLOCK > EEPROM_BYTES ? EEPROM_BYTES - BLOCK : at;
        if (!usb.readEeprom(block, static_cast<uint16_t>(start), TIMEOUT)) {
            failedAt = start;
            return false;
        }
        for (int32_t i = 0; i < BLOCK && start + i < end; ++i)
            contents[static_cast<size_t>(start + i)] = block[i];
    }
    return true;
}

class Progress {
public:
    Progress(Console& console, bool quiet, int32_t total)
        : d_console(console), d_quiet(quiet), d_total(total),
          d_start(std::chrono::steady_clock::now()) {
        if (d_quiet || d_total == 0) return;
        std::fprintf(d_console.out, "Writing %d bytes. Do not unplug the oscilloscope.\n", d_total);
    }

    void step(int32_t done) {
        if (d_quiet || d_total == 0) return;
        const int percent = static_cast<int>(int64_t{done} * 100 / d_total);
        if (d_console.terminal) {
            const auto now = std::chrono::steady_clock::now();
            if (done != d_total && now - d_lastDraw < std::chrono::milliseconds(100)) return;
            d_lastDraw = now;
            const double seconds = std::chrono::duration<double>(now - d_start).count();
            const double rate = seconds > 0 ? done / seconds : 0;
            const int left = rate > 0 ? static_cast<int>((d_total - done) / rate) : 0;
            char bar[31];
            const int filled = percent * 30 / 100;
            for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '-';
            bar[30] = '\0';
            std::fprintf(d_console.out,
                         "\r[%s] %3d%%  %4d/%d bytes  %5.0f B/s  %d:%02d left  do not unplug ",
                         bar, percent, done, d_total, rate, left / 60, left % 60);
            if (done == d_total) std::fprintf(d_console.out, "\n");
            std::fflush(d_console.out);
        } else if (percent / 10 != d_lastTenth) {
            d_lastTenth = percent / 10;
            std::fprintf(d_console.out, "written %d of %d bytes (%d%%)\n", done, d_total, percent);
        }
    }

    // Ends a bar left half drawn.
    void interrupt() {
        if (!d_quiet && d_console.terminal) std::fprintf(d_console.out, "\n");
    }

private:
    Console& d_console;
    bool d_quiet;
    int32_t d_total;
    std::chrono::steady_clock::time_point d_start;
    std::chrono::steady_clock::time_point d_lastDraw{};
    int d_lastTenth = 0;
};

int describe(const Options& options, Console& console) {
    std::ifstream file(options.image, std::ios::binary);
    if (!file) {
        std::fprintf(console.err, "%s: %s\n", options.image.c_str(),
                     imageCheckText(fileExists(options.image) ? ImageCheck::unreadable
                                                              : ImageCheck::noSuchFile));
        return EXIT_IMAGE_REFUSED;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    const ImageInfo info = describeImage(bytes);
    std::fputs(formatImageInfo(options.image, info).c_str(), console.out);
    FirmwareImage image;
    const ImageCheck check = loadFirmwareImage(options.image.c_str(), image);
    if (check == ImageCheck::ok) {
        std::fprintf(console.out, "update: accepted\n");
    } else {
        std::fprintf(console.out, "update: refused: %s\n", imageCheckText(check));
    }
    return EXIT_DONE;
}

int list(Console& console) {
    const std::vector<std::string> devices =
        console.listDevices ? console.listDevices() : std::vector<std::string>{};
    if (devices.empty()) {
        std::fprintf(console.out, "No oscilloscope found.\n");
        return EXIT_DONE;
    }
    for (const std::string& line : devices) std::fprintf(console.out, "%s\n", line.c_str());
    return EXIT_DONE;
}

bool interrupted(const Console& console) {
    return console.interrupted != nullptr && console.interrupted->load();
}

}  // namespace

bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            options.help = true;
        } else if (a == "--quiet" || a == "-q") {
            options.quiet = true;
        } else if (a == "--no-verify") {
            options.verify = false;
        } else if (a == "--only-changed") {
            options.onlyChanged = true;
        } else if (a == "--info") {
            options.info = true;
        } else if (a == "--list") {
            options.list = true;
        } else if (a == "--version" || a == "-V") {
            options.version = true;
        } else if (a == "--backup") {
            if (i + 1 >= args.size()) {
                error = "--backup needs a file name";
                return false;
            }
            options.backup = args[++i];
        } else if (a.rfind("--", 0) == 0 || (a.size() > 1 && a[0] == '-')) {
            error = "unknown option " + a;
            return false;
        } else if (options.image.empty()) {
            options.image = a;
        } else {
            error = "more than one image given";
            return false;
        }
    }
    if (options.help || options.version) return true;
    if (options.list) {
        if (!options.image.empty() || options.info) {
            error = "--list takes no image";
            return false;
        }
        return true;
    }
    if (options.image.empty()) {
        error = "no image given";
        return false;
    }
    return true;
}

int run(const Options& options, Console& console) {
    if (options.help) {
        std::fputs(USAGE, console.out);
        return EXIT_DONE;
    }
    if (options.version) {
        std::fprintf(console.out, "romwrite-cli %s\n", romwrite::VERSION);
        return EXIT_DONE;
    }
    if (options.info) return describe(options, console);
    if (options.list) return list(console);

    FirmwareImage image;
    const ImageCheck check = loadFirmwareImage(options.image.c_str(), image);
    if (check != ImageCheck::ok) {
        std::fprintf(console.err, "%s: %s\n", options.image.c_str(), imageCheckText(check));
        return EXIT_IMAGE_REFUSED;
    }
    if (!options.backup.empty() && fileExists(options.backup)) {
        std::fprintf(console.err, "%s exists: not overwritten; choose another backup file\n",
                     options.backup.c_str());
        return EXIT_USAGE;
    }

    USB usb;
    if (!usb.open(_HW2, 1)) {
        std::fprintf(console.err, "USB initialize Failed: no oscilloscope found, or it could "
                                  "not be opened\n");
        return EXIT_NO_DEVICE;
    }

    // Address 0 cannot be read back: the backup holds the value every image
    // this tool writes has there, so the file can be written back as it is.
    std::vector<uint8_t> current(EEPROM_BYTES, 0xFF);
    current[0] = IMAGE_FIRST_BYTE;
    const bool needCurrent = !options.backup.empty() || options.onlyChanged;
    if (needCurrent) {
        const int32_t end = options.backup.empty() ? IMAGE_WRITTEN_SIZE : EEPROM_BYTES;
        int32_t failedAt = 0;
        if (!readRange(usb, 1, end, current, failedAt)) {
            std::fprintf(console.err, "reading the EEPROM failed at address 0x%04X; nothing written\n",
                         failedAt);
            return EXIT_NO_DEVICE;
        }
    }
    if (!options.backup.empty()) {
        FILE* file = std::fopen(options.backup.c_str(), "wbx");
        const bool saved = file != nullptr &&
                           std::fwrite(current.data(), 1, current.size(), file) == current.size();
        if (file != nullptr && std::fclose(file) != 0) {
            std::fprintf(console.err, "%s: could not be written; nothing written to the device\n",
                         options.backup.c_str());
            return EXIT_USAGE;
        }
        if (!saved) {
            std::fprintf(console.err, "%s: could not be written; nothing written to the device\n",
                         options.backup.c_str());
            return EXIT_USAGE;
        }
        if (!options.quiet)
            std::fprintf(console.out,
                         "Saved the EEPROM's %d bytes to %s (address 0 cannot be read back; "
                         "the file holds 0x%02X there).\n",
                         EEPROM_BYTES, options.backup.c_str(), IMAGE_FIRST_BYTE);
    }

    std::vector<uint16_t> addresses;
    for (int32_t a = 0; a < IMAGE_WRITTEN_SIZE; ++a)
        if (!options.onlyChanged || a == 0 || current[static_cast<size_t>(a)] != image.buffer[a])
            addresses.push_back(static_cast<uint16_t>(a));

    Progress progress(console, options.quiet, static_cast<int32_t>(addresses.size()));
    int32_t done = 0;
    for (const uint16_t address : addresses) {
        if (interrupted(console)) {
            progress.interrupt();
            std::fprintf(console.err, "Interrupted after %d of %zu bytes (next address 0x%04X).\n%s",
                         done, addresses.size(), address, ADVICE);
            return EXIT_INTERRUPTED;
        }
        if (!usb.writeEeprom(&image.buffer[address], address, 1, TIMEOUT)) {
            progress.interrupt();
            std::fprintf(console.err, "USB Update Fw Failed: the write to address 0x%04X (%u) "
                                      "failed.\n%s",
                         address, address, ADVICE);
            return EXIT_WRITE_FAILED;
        }
        progress.step(++done);
    }
    if (!options.quiet) {
        if (options.onlyChanged)
            std::fprintf(console.out, "Wrote %d of %d bytes (the others were already right).\n",
                         done, IMAGE_WRITTEN_SIZE);
        else
            std::fprintf(console.out, "Wrote %d bytes.\n", done);
    }

    if (!options.verify) return EXIT_DONE;
    std::vector<uint8_t> readBack(EEPROM_BYTES, 0);
    int32_t failedAt = 0;
    if (!readRange(usb, 1, IMAGE_WRITTEN_SIZE, readBack, failedAt)) {
        std::fprintf(console.err, "Verify: reading address 0x%04X failed.\n%s", failedAt, ADVICE);
        return EXIT_VERIFY_FAILED;
    }
    int32_t differ = 0;
    int32_t first = -1;
    for (int32_t a = 1; a < IMAGE_WRITTEN_SIZE; ++a) {
        if (readBack[static_cast<size_t>(a)] == image.buffer[a]) continue;
        if (first < 0) first = a;
        ++differ;
    }
    if (differ > 0) {
        std::fprintf(console.err,
                     "Verify FAILED: address 0x%04X (%d) holds 0x%02X, the image has 0x%02X; "
                     "%d byte%s differ.\n%s",
                     first, first, readBack[static_cast<size_t>(first)], image.buffer[first],
                     differ, differ == 1 ? "" : "s", ADVICE);
        return EXIT_VERIFY_FAILED;
    }
    if (!options.quiet)
        std::fprintf(console.out,
                     "Verified addresses 1 to %d: identical to the image (address 0 cannot be "
                     "read back).\n",
                     IMAGE_WRITTEN_SIZE - 1);
    return EXIT_DONE;
}

}  // namespace cli
