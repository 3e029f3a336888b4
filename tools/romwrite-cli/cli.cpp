#include "tools/romwrite-cli/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kernel/usb_vendor_specific_command.h"
#include "kernel/usb_windriver.h"
#include "tools/romwrite-cli/all.h"
#include "tools/romwrite-cli/image_file.h"
#include "tools/romwrite/printable.h"
#include "tools/romwrite/usb.h"

namespace cli {
namespace {

constexpr int32_t TIMEOUT = 500;
constexpr int32_t BLOCK = EEPROM_READ_SIZE;
constexpr int32_t EEPROM_BYTES = IMAGE_BUFFER_SIZE;

const char* const DO_NOT_POWER_OFF =
    "Do not power off or unplug the oscilloscope: it keeps running its old firmware until it is "
    "powered off.";

std::string ids(uint16_t vendorId, uint16_t productId) {
    return format("%04x:%04x", vendorId, productId);
}

std::string deviceJson(const windrvr::ScannedDevice& d) {
    return "{\"location\": " + jsonString(printable(d.location)) +
           ", \"description\": " + jsonString(printable(d.description)) +
           ", \"vendor\": " + jsonString(format("%04x", d.vendorId)) +
           ", \"product\": " + jsonString(format("%04x", d.productId)) + "}";
}

std::string listLine(const windrvr::ScannedDevice& d) {
    return ids(d.vendorId, d.productId) + "  " + printable(d.location) + "  " +
           printable(d.description);
}

// The last transfer the driver served, as the readers check it: a read that
// brings fewer bytes than asked is a failed read, whatever the device layer
// makes of it.
struct LastTransfer {
    uint32_t moved = 0;
    bool seen = false;
};

// Reads [first, end) in 64-byte blocks; address 0 cannot be read. The last
// block is moved back so that no read runs past the EEPROM's end. false
// with the address and the reason of the read that failed.
bool readRange(USB& usb, Output& out, const LastTransfer& last, int32_t first, int32_t end,
               std::vector<uint8_t>& contents, int32_t& failedAt, std::string& why) {
    uint8_t block[BLOCK];
    for (int32_t at = first; at < end; at += BLOCK) {
        const int32_t start = at + BLOCK > EEPROM_BYTES ? EEPROM_BYTES - BLOCK : at;
        std::memset(block, 0, sizeof block);
        const bool ok = usb.readEeprom(block, static_cast<uint16_t>(start), TIMEOUT);
        if (!ok || !last.seen || last.moved != static_cast<uint32_t>(BLOCK)) {
            failedAt = start;
            why = ok ? format("the device answered %u of %d bytes", last.moved, BLOCK)
                     : std::string("the device did not answer");
            return false;
        }
        out.step(format("read the block at 0x%04X", start));
        for (int32_t i = 0; i < BLOCK && start + i < end; ++i)
            contents[static_cast<size_t>(start + i)] = block[i];
    }
    return true;
}

std::string transferLine(const windrvr::TransferEvent& e) {
    std::string what;
    if (e.pipe == 0)
        what = format("control %02X %02X value 0x%04X index 0x%04X length %u", e.setup[0], e.setup[1],
                      usb::setupValue(e.setup), usb::setupIndex(e.setup), e.count);
    else
        what = format("bulk %s 0x%02X length %u", e.in ? "IN" : "OUT", e.pipe, e.count);
    return format("transfer: %s: %s, %u bytes, %.3f ms", what.c_str(), usb::usbStatusName(e.status),
                  e.moved, static_cast<double>(e.took.count()) / 1000.0);
}

int describe(const Options& options, Context& context) {
    Output& out = context.output;
    const std::string name = printable(options.image);
    const ImageFile file = readImageFile(options.image);
    const std::string refusal = updateRefusal(file, false).reason;
    if (out.json()) {
        std::string doc = "{\"file\": " + jsonString(name) + ", \"size\": " + std::to_string(file.size);
        if (file.readable) {
            const ImageInfo& i = file.info;
            doc += format(", \"format\": \"%02x\"", i.format);
            if (i.hasIds)
                doc += format(", \"vendor\": \"%04x\", \"product\": \"%04x\", \"device\": \"%04x\"",
                              i.vendorId, i.productId, i.deviceId);
            doc += ", \"records\": [";
            for (size_t k = 0; k < i.records.size(); ++k)
                doc += format("%s{\"offset\": %zu, \"length\": %u, \"address\": %u, \"last\": %s}",
                              k ? ", " : "", i.records[k].offset, i.records[k].length,
                              i.records[k].address, i.records[k].last ? "true" : "false");
            doc += std::string("], \"chain\": ") +
                   (i.format != IMAGE_FIRST_BYTE ? "null"
                    : i.chainComplete ? "\"complete\""
                                      : "\"damaged\"");
            doc += format(", \"bytes_not_written\": %zu", file.unwrittenData);
        }
        doc += std::string(", \"update\": ") + (refusal.empty() ? "\"accepted\"" : "\"refused\"");
        if (!refusal.empty()) doc += ", \"reason\": " + jsonString(refusal);
        out.data(doc + "}");
        return refusal.empty() ? EXIT_DONE : EXIT_IMAGE_REFUSED;
    }
    if (!file.readable) {
        out.error(name + ": " + file.refusal);
        return EXIT_IMAGE_REFUSED;
    }
    std::string text = formatImageInfo(name, file.info);
    text.pop_back();  // the last newline; say() adds one
    out.say(text);
    if (file.unwrittenData > 0)
        out.say(format("data past address %d that the update does not write: %zu bytes (not 0xFF)",
                       IMAGE_WRITTEN_SIZE - 1, file.unwrittenData));
    out.say(refusal.empty() ? "update: accepted" : "update: refused: " + refusal);
    return refusal.empty() ? EXIT_DONE : EXIT_IMAGE_REFUSED;
}

int list(Context& context) {
    Output& out = context.output;
    const auto devices = context.listDevices ? context.listDevices()
                                             : std::vector<windrvr::ScannedDevice>{};
    if (out.json()) {
        std::string doc = "{\"oscilloscopes\": [";
        for (size_t i = 0; i < devices.size(); ++i) doc += (i ? ", " : "") + deviceJson(devices[i]);
        out.data(doc + "]}");
        return EXIT_DONE;
    }
    // The list alone goes to stdout, so that scripts can read it.
    if (devices.empty()) out.note("No oscilloscope found.");
    for (const auto& d : devices) out.data(listLine(d));
    return EXIT_DONE;
}

bool interrupted(const Context& context) {
    return context.interrupted != nullptr && context.interrupted->load();
}

// One update (or dry run) of the one oscilloscope chosen.
class Update {
public:
    Update(const Options& options, Context& context)
        : d_options(options), d_context(context), d_out(context.output),
          d_name(printable(options.image)) {}

    int run();

private:
    int finish(int code);
    bool choose();
    int readCurrent(USB& usb, std::vector<uint8_t>& current);
    int saveBackup(const std::vector<uint8_t>& current);
    // Addresses 1 to 7167 of `contents` against the image.
    void compare(const std::vector<uint8_t>& contents);
    int dryRun(const std::vector<uint8_t>& current);
    int verify(USB& usb);
    std::string finishAdvice() const;

    const Options& d_options;
    Context& d_context;
    Output& d_out;
    const std::string d_name;
    ImageFile d_file;
    std::optional<windrvr::ScannedDevice> d_device;
    LastTransfer d_last;
    int32_t d_written = 0;
    std::optional<bool> d_verified;
    int32_t d_differing = 0;
    int32_t d_firstDifference = -1;
    uint8_t d_deviceByte = 0, d_imageByte = 0;
    std::string d_error;
};

int Update::finish(int code) {
    if (!d_out.json()) return code;
    std::string doc = "{\"image\": " + jsonString(d_name) + ", \"device\": " +
                      (d_device ? deviceJson(*d_device) : "null") +
                      ", \"dry_run\": " + (d_options.dryRun ? "true" : "false");
    if (d_options.dryRun)
        doc += format(", \"differing\": %d", d_differing);
    else
        doc += format(", \"bytes_written\": %d", d_written) + ", \"verified\": " +
               (d_verified ? (*d_verified ? "true" : "false") : "null");
    doc += ", \"first_difference\": " +
           (d_firstDifference < 0
                ? std::string("null")
                : format("{\"address\": %d, \"device\": %u, \"image\": %u}", d_firstDifference,
                         d_deviceByte, d_imageByte));
    if (!d_error.empty()) doc += ", \"error\": " + jsonString(d_error);
    d_out.data(doc + format(", \"exit_code\": %d}", code));
    return code;
}

std::string Update::finishAdvice() const {
    return std::string(DO_NOT_POWER_OFF) + " To finish the update, run: romwrite-cli --device " +
           printable(d_device ? d_device->location : d_options.device) + " --only-changed " +
           d_name;
}

// The oscilloscope to update: the one asked for, or the only one there is.
// Several without a choice are refused before any of them is touched.
bool Update::choose() {
    const auto devices = d_context.listDevices ? d_context.listDevices()
                                               : std::vector<windrvr::ScannedDevice>{};
    d_out.step(format("Scanning for oscilloscopes: %zu found", devices.size()));
    std::string found;
    for (const auto& d : devices) found += "\n  " + listLine(d);
    if (!d_options.device.empty()) {
        for (const auto& d : devices)
            if (d.location == d_options.device) d_device = d;
        if (!d_device) {
            d_error = "no oscilloscope at " + printable(d_options.device);
            d_out.error(d_error + (devices.empty() ? "; none was found."
                                                   : "; found:" + found));
            return false;
        }
    } else if (devices.size() == 1) {
        d_device = devices[0];
    } else {
        d_error = devices.empty() ? "no oscilloscope found"
                                  : format("%zu oscilloscopes found", devices.size());
        d_out.error(devices.empty()
                        ? "USB initialize Failed: no oscilloscope found."
                        : d_error + "; choose one with --device LOCATION (or --all):" + found);
        return false;
    }
    if (d_context.selectDevice) d_context.selectDevice(d_device->location);
    return true;
}

int Update::readCurrent(USB& usb, std::vector<uint8_t>& current) {
    // Address 0 cannot be read back: the backup holds the value every image
    // this tool writes has there, so the file can be written back as it is.
    current.assign(EEPROM_BYTES, IMAGE_FILL);
    current[0] = IMAGE_FIRST_BYTE;
    const int32_t end = d_options.backup.empty() ? IMAGE_WRITTEN_SIZE : EEPROM_BYTES;
    d_out.step(format("Reading the EEPROM: addresses 1 to %d", end - 1));
    int32_t failedAt = 0;
    std::string why;
    if (!readRange(usb, d_out, d_last, 1, end, current, failedAt, why)) {
        d_error = format("reading the EEPROM failed at address 0x%04X (%d): %s", failedAt, failedAt,
                         why.c_str());
        d_out.error("Reading the EEPROM failed at address " + format("0x%04X (%d)", failedAt, failedAt) +
                    ": " + why + ". Nothing was written" +
                    (d_options.backup.empty() ? "." : ", and no backup saved."));
        return EXIT_WRITE_FAILED;
    }
    return EXIT_DONE;
}

int Update::saveBackup(const std::vector<uint8_t>& current) {
    const std::string name = printable(d_options.backup);
    FILE* file = std::fopen(d_options.backup.c_str(), "wbx");
    if (file == nullptr) {
        d_error = name + ": " + std::strerror(errno);
        d_out.error(d_error + "; nothing written to the device.");
        return EXIT_USAGE;
    }
    const bool written = std::fwrite(current.data(), 1, current.size(), file) == current.size();
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        // A partial backup is no backup: it goes.
        std::remove(d_options.backup.c_str());
        d_error = name + ": " + std::strerror(written ? errno : writeError);
        d_out.error(d_error + "; nothing written to the device.");
        return EXIT_USAGE;
    }
    d_out.say(format("Saved the EEPROM's %d bytes to %s (address 0 cannot be read back; the file "
                     "holds 0x%02X there).",
                     EEPROM_BYTES, name.c_str(), IMAGE_FIRST_BYTE));
    return EXIT_DONE;
}

void Update::compare(const std::vector<uint8_t>& contents) {
    d_differing = 0;
    d_firstDifference = -1;
    for (int32_t a = 1; a < IMAGE_WRITTEN_SIZE; ++a) {
        if (contents[static_cast<size_t>(a)] == d_file.image.buffer[a]) continue;
        if (d_firstDifference < 0) {
            d_firstDifference = a;
            d_deviceByte = contents[static_cast<size_t>(a)];
            d_imageByte = d_file.image.buffer[a];
        }
        ++d_differing;
    }
}

int Update::dryRun(const std::vector<uint8_t>& current) {
    compare(current);
    if (d_differing == 0)
        d_out.say(format("Dry run: addresses 1 to %d already hold the image; an update would "
                         "write address 0 only, which cannot be read back.",
                         IMAGE_WRITTEN_SIZE - 1));
    else
        d_out.say(format("Dry run: %d of the addresses 1 to %d differ from the image; the first "
                         "is 0x%04X (%d), which holds 0x%02X where the image has 0x%02X. "
                         "Address 0 cannot be read back; an update always writes it.",
                         d_differing, IMAGE_WRITTEN_SIZE - 1, d_firstDifference, d_firstDifference,
                         d_deviceByte, d_imageByte));
    d_out.say("Nothing was written.");
    return finish(EXIT_DONE);
}

int Update::verify(USB& usb) {
    d_out.step(format("Verifying: reading addresses 1 to %d back", IMAGE_WRITTEN_SIZE - 1));
    std::vector<uint8_t> readBack(EEPROM_BYTES, 0);
    int32_t failedAt = 0;
    std::string why;
    if (!readRange(usb, d_out, d_last, 1, IMAGE_WRITTEN_SIZE, readBack, failedAt, why)) {
        d_verified = false;
        d_error = format("verify: reading address 0x%04X failed: %s", failedAt, why.c_str());
        d_out.error(format("Verify: reading address 0x%04X (%d) failed: %s. ", failedAt, failedAt,
                           why.c_str()) +
                    finishAdvice());
        return finish(EXIT_VERIFY_FAILED);
    }
    compare(readBack);
    if (d_differing > 0) {
        d_verified = false;
        d_error = format("verify found %d differing bytes", d_differing);
        d_out.error(format("Verify FAILED: address 0x%04X (%d) holds 0x%02X, the image has 0x%02X; "
                           "%d byte%s differ. ",
                           d_firstDifference, d_firstDifference, d_deviceByte, d_imageByte,
                           d_differing, d_differing == 1 ? "" : "s") +
                    finishAdvice());
        return finish(EXIT_VERIFY_FAILED);
    }
    d_verified = true;
    const std::string image = d_file.unwrittenData > 0
                                  ? format("the image's first %d bytes", IMAGE_WRITTEN_SIZE)
                                  : std::string("the image");
    d_out.say(format("Verified addresses 1 to %d: identical to %s (address 0 cannot be read back).",
                     IMAGE_WRITTEN_SIZE - 1, image.c_str()));
    return EXIT_DONE;
}

int Update::run() {
    d_file = readImageFile(d_options.image);
    // An image that would make the oscilloscope unreachable for this tool
    // is refused before any device is touched, unless forced.
    if (const UpdateRefusal refusal = updateRefusal(d_file, d_options.force);
        !refusal.reason.empty()) {
        d_error = refusal.reason;
        d_out.error(d_name + ": " + refusal.message);
        return finish(EXIT_IMAGE_REFUSED);
    }
    const HeaderVerdict header = headerVerdict(d_file.info, 0);
    if (!d_options.backup.empty()) {
        struct stat status {};
        if (::stat(d_options.backup.c_str(), &status) == 0) {
            d_error = printable(d_options.backup) + " exists";
            d_out.error(printable(d_options.backup) +
                        " exists: not overwritten; choose another backup file.");
            return finish(EXIT_USAGE);
        }
    }
    if (!choose()) return finish(EXIT_NO_DEVICE);

    const std::string device = ids(d_device->vendorId, d_device->productId) + " at " +
                               printable(d_device->location) + " (" +
                               printable(d_device->description) + ")";
    d_out.say((d_options.dryRun ? "Checking " : "Updating ") + device);
    if (const HeaderVerdict note = headerVerdict(d_file.info, d_device->productId);
        note.findable && !note.text.empty())
        d_out.say(note.text);
    if (d_file.unwrittenData > 0)
        d_out.say(format("The image holds %zu bytes past address %d that are not 0xFF; the update "
                         "never writes them.",
                         d_file.unwrittenData, IMAGE_WRITTEN_SIZE - 1));

    if (d_context.observeTransfers)
        d_context.observeTransfers([this](const windrvr::TransferEvent& e) {
            d_last = {e.moved, true};
            if (d_out.verbose() >= 2) d_out.detail(transferLine(e));  // made only when shown
        });
    struct StopObserving {
        Context& context;
        ~StopObserving() {
            if (context.observeTransfers) context.observeTransfers(nullptr);
        }
    } stopObserving{d_context};

    USB usb;
    d_out.step("Opening the oscilloscope: command D0, then the 13 relay reset writes");
    if (!usb.open(_HW2, 1)) {
        d_error = "the oscilloscope could not be opened";
        d_out.error("USB initialize Failed: the oscilloscope at " + printable(d_device->location) +
                    " could not be opened.");
        return finish(EXIT_NO_DEVICE);
    }

    std::vector<uint8_t> current;
    if (d_options.dryRun || d_options.onlyChanged || !d_options.backup.empty())
        if (const int code = readCurrent(usb, current); code != EXIT_DONE) return finish(code);
    if (d_options.dryRun) return dryRun(current);
    if (!d_options.backup.empty())
        if (const int code = saveBackup(current); code != EXIT_DONE) return finish(code);

    std::vector<uint16_t> addresses;
    for (int32_t a = 0; a < IMAGE_WRITTEN_SIZE; ++a)
        if (!d_options.onlyChanged || a == 0 ||
            current[static_cast<size_t>(a)] != d_file.image.buffer[a])
            addresses.push_back(static_cast<uint16_t>(a));

    if (!header.findable) d_out.error("warning: " + header.text + ". Writing it as asked (--force).");
    Progress progress(d_out, static_cast<int32_t>(addresses.size()));
    for (const uint16_t address : addresses) {
        if (interrupted(d_context)) {
            progress.interrupt();
            d_error = format("interrupted after %d of %zu bytes", d_written, addresses.size());
            d_out.error(format("Interrupted after %d of %zu bytes (next address 0x%04X). ",
                               d_written, addresses.size(), address) +
                        finishAdvice());
            return finish(EXIT_INTERRUPTED);
        }
        if (!usb.writeEeprom(&d_file.image.buffer[address], address, 1, TIMEOUT)) {
            progress.interrupt();
            d_error = format("the write to address 0x%04X (%u) failed", address, address);
            d_out.error("USB Update Fw Failed: " + d_error + ". " + finishAdvice());
            return finish(EXIT_WRITE_FAILED);
        }
        progress.step(++d_written);
    }
    if (d_options.onlyChanged)
        d_out.say(format("Wrote %d of %d bytes (the others were already right).", d_written,
                         IMAGE_WRITTEN_SIZE));
    else
        d_out.say(format("Wrote %d bytes.", d_written));

    if (d_options.verify)
        if (const int code = verify(usb); code != EXIT_DONE) return code;
    d_out.say("Power-cycle the oscilloscope to start the new firmware.");
    return finish(EXIT_DONE);
}

}  // namespace

void useDriver(Context& context, windrvr::Driver& driver) {
    context.listDevices = [&driver] {
        auto found = driver.listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID);
        auto second = driver.listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID_2);
        found.insert(found.end(), second.begin(), second.end());
        return found;
    };
    context.selectDevice = [&driver](const std::string& location) { driver.selectDevice(location); };
    context.observeTransfers = [&driver](windrvr::TransferObserver observer) {
        driver.observeTransfers(std::move(observer));
    };
}

int run(const Options& options, Context& context) {
    Output& out = context.output;
    out.setJson(options.json);
    out.setQuiet(options.quiet);
    out.setVerbose(options.verbose);
    if (options.help) {
        out.data(USAGE);
        return EXIT_DONE;
    }
    if (options.version) {
        out.data(std::string(PROGRAM) + " " + VERSION);
        return EXIT_DONE;
    }
    if (options.info) return describe(options, context);
    if (options.list) return list(context);
    if (options.all) return updateAll(options, context);
    return Update(options, context).run();
}

}  // namespace cli
