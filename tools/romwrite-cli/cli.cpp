#include "tools/romwrite-cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "platform/posix/fd.h"
#include "tools/common/printable.h"
#include "tools/common/sha256.h"
#include "tools/romwrite-cli/all.h"
#include "tools/romwrite-cli/eeprom.h"
#include "tools/romwrite-cli/image_file.h"
#include "tools/romwrite-cli/result.h"
#include "tools/romwrite/usb.h"

namespace cli {
namespace {

constexpr int32_t EEPROM_BYTES = IMAGE_BUFFER_SIZE;

int describe(const Options& options, Context& context) {
    Output& out = context.output;
    const std::string name = printable(options.image);
    const ImageFile file = readImageFile(options.image);
    const std::string refusal = updateRefusal(file, false).reason;
    const int code = refusal.empty() ? EXIT_DONE : EXIT_IMAGE_REFUSED;
    if (out.json()) {
        Json doc = Json::object().set("file", name).set("size", file.size);
        if (file.readable) {
            const ImageInfo& i = file.info;
            if (i.hasFormat) doc.set("format", format("%02x", i.format));
            if (i.hasIds)
                doc.set("vendor", format("%04x", i.vendorId))
                    .set("product", format("%04x", i.productId))
                    .set("device", format("%04x", i.deviceId));
            Json records = Json::array();
            for (const LoadRecord& r : i.records)
                records.push(Json::object()
                                 .set("offset", r.offset)
                                 .set("length", r.length)
                                 .set("address", r.address)
                                 .set("last", r.last));
            doc.set("records", records);
            doc.set("chain", !i.hasFormat || i.format != IMAGE_FIRST_BYTE ? Json()
                             : i.chainComplete                            ? Json("complete")
                                                                          : Json("damaged"));
            if (refusal.empty()) doc.set("bytes_not_written", file.unwrittenData);
        }
        doc.set("update", refusal.empty() ? "accepted" : "refused");
        if (!refusal.empty()) doc.set("reason", refusal);
        out.data(doc.dump());
        return code;
    }
    if (!file.readable) {
        out.error(name + ": " + file.refusal);
        return EXIT_IMAGE_REFUSED;
    }
    std::string text = formatImageInfo(name, file.info);
    text.pop_back();  // the last newline; say() adds one
    out.say(text);
    if (refusal.empty() && file.unwrittenData > 0)
        out.say(format("data past address %d that the update does not write: %zu bytes (not 0xFF)",
                       IMAGE_WRITTEN_SIZE - 1, file.unwrittenData));
    out.say(wrap(refusal.empty() ? "update: accepted" : "update: refused: " + refusal));
    return code;
}

std::vector<windrvr::ScannedDevice> devicesNow(Context& context) {
    return context.listDevices ? context.listDevices() : std::vector<windrvr::ScannedDevice>{};
}

int list(Context& context) {
    Output& out = context.output;
    const auto devices = devicesNow(context);
    if (out.json()) {
        Json listed = Json::array();
        for (const auto& d : devices) listed.push(deviceJson(d));
        out.data(Json::object().set("oscilloscopes", listed).dump());
        return EXIT_DONE;
    }
    // The list alone goes to stdout, so that scripts can read it.
    if (devices.empty()) out.note("No oscilloscope found.");
    for (const std::string& line : listLines(devices)) out.data(line);
    return EXIT_DONE;
}

// Addresses 1 to 7167 of `contents` against the image.
Difference compare(const std::vector<uint8_t>& contents, const FirmwareImage& image) {
    Difference d;
    for (int32_t a = 1; a < IMAGE_WRITTEN_SIZE; ++a) {
        if (contents[static_cast<size_t>(a)] == image.buffer[a]) continue;
        if (d.address < 0) {
            d.address = a;
            d.device = contents[static_cast<size_t>(a)];
            d.image = image.buffer[a];
        }
        ++d.count;
    }
    return d;
}

// Saves `contents` to a new file, never over an existing one, never through
// a symbolic link; false with the system's words. A partial file goes.
bool saveFile(const std::string& path, const std::vector<uint8_t>& contents, std::string& why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    int error = 0;
    if (!posix::writeAll(fd, contents.data(), contents.size()) || ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return true;
    ::unlink(path.c_str());
    why = std::strerror(error);
    return false;
}

// One run on the one oscilloscope chosen: an update, a dry run, a read-out
// or a verify. Its steps end in an outcome; the result is rendered once,
// at the end.
class OneDevice {
public:
    // `next`: one of --repeat's, after the first.
    OneDevice(const Options& options, Context& context, bool next = false)
        : d_options(options), d_context(context), d_out(context.output), d_next(next) {
        d_result.mode = options.mode;
        d_result.image = options.image;
        d_result.location = options.device;
        d_result.file = options.saveTo;
        d_result.onlyChanged = options.onlyChanged;
    }

    int run();
    const Result& result() const { return d_result; }

private:
    bool takesImage() const { return d_options.mode != Mode::read; }
    bool writes() const { return d_options.mode == Mode::update; }
    Outcome onDevice();
    std::optional<Outcome> choose();
    std::optional<Outcome> readCurrent(Eeprom& eeprom, std::vector<uint8_t>& current);
    Outcome update(Eeprom& eeprom, const std::vector<uint8_t>& current);
    JournalRecord startRecord();
    void endRecord(JournalRecord& record, Outcome outcome);
    std::unique_ptr<logind::Inhibitor> takeSleepLock();
    Outcome verify(Eeprom& eeprom);
    Outcome confirm();

    const Options& d_options;
    Context& d_context;
    Output& d_out;
    const bool d_next;
    ImageFile d_file;
    Result d_result;
    std::optional<JournalEntry> d_before;  // the last update here, if it did not finish
};

int OneDevice::run() {
    Outcome outcome = onDevice();
    if (outcome == Outcome::done && writes() && d_options.confirm && d_result.verified.value_or(false)) {
        // A program asked to stop waits for no power cycle.
        if (interrupted(d_context))
            d_result.confirmed = "skipped";
        else
            outcome = confirm();
    }
    d_result.outcome = outcome;
    if (d_context.stopSignals && d_context.stopSignals->stoppedBy() != 0)
        d_result.stoppedBy = signalName(d_context.stopSignals->stoppedBy());
    if (needsFinishing(outcome) && d_result.device)
        d_result.resume = resumeCommand(d_options, d_result.device->location);
    // Ctrl-C between the oscilloscopes of --repeat is its end: the tally tells.
    if (outcome == Outcome::stoppedWaiting && d_options.repeat) return d_result.exitCode();
    renderText(d_result, d_out);
    if (d_out.json()) d_out.data(toJson(d_result).dump());
    if (d_out.lines()) d_out.event("result", toJson(d_result));
    return d_result.exitCode();
}

// The oscilloscope to use: the one asked for, or the only one there is,
// waited for with --wait. Several without a choice are refused before any
// of them is touched.
std::optional<Outcome> OneDevice::choose() {
    if (d_context.selectDevice) d_context.selectDevice("");  // every device, as a new process finds them
    auto devices = devicesNow(d_context);
    d_out.step(format("Scanning for oscilloscopes: %zu found", devices.size()));
    const auto there = [this](const std::vector<windrvr::ScannedDevice>& found) {
        if (d_options.device.empty()) return !found.empty();
        for (const auto& d : found)
            if (d.location == d_options.device) return true;
        return false;
    };
    if (!there(devices) && (d_options.wait || d_options.repeat)) {
        const std::string what = !d_options.device.empty() ? "an oscilloscope at " + printable(d_options.device)
                                 : d_next                  ? std::string("the next oscilloscope")
                                                           : std::string("an oscilloscope");
        d_out.say("Waiting for " + what +
                  (d_options.waitSeconds ? format(" (at most %d s; Ctrl-C stops).", d_options.waitSeconds)
                                         : std::string(" (Ctrl-C stops).")));
        if (d_out.lines()) d_out.event("phase", Json::object().set("phase", "waiting"));
        std::optional<Clock::time_point> deadline;
        if (d_options.waitSeconds) deadline = Clock::now() + std::chrono::seconds(d_options.waitSeconds);
        // Seen twice in a row: a connector bounces as it is plugged in.
        bool seen = false;
        const Scan scan = scanUntil(d_context, deadline, [&](const auto& found) {
            const bool twice = there(found) && seen;
            seen = there(found);
            return twice;
        });
        devices = scan.devices;
        if (!scan.done && interrupted(d_context)) return Outcome::stoppedWaiting;
        if (!scan.done) d_result.waited = d_options.waitSeconds;
        d_out.step(format("Scanning for oscilloscopes: %zu found", devices.size()));
    }
    if (!d_options.device.empty()) {
        for (const auto& d : devices)
            if (d.location == d_options.device) d_result.device = d;
    } else if (devices.size() == 1) {
        d_result.device = devices[0];
    }
    if (!d_result.device) {
        d_result.found = devices;
        return !d_options.device.empty() ? Outcome::noDeviceAt
               : devices.empty()         ? Outcome::noDevice
                                         : Outcome::severalDevices;
    }
    if (d_context.selectDevice) d_context.selectDevice(d_result.device->location);
    return std::nullopt;
}

std::optional<Outcome> OneDevice::readCurrent(Eeprom& eeprom, std::vector<uint8_t>& current) {
    // Address 0 cannot be read back: a saved copy holds the value every
    // image this tool writes has there, so the file can be written back as
    // it is.
    current.assign(EEPROM_BYTES, IMAGE_FILL);
    current[0] = IMAGE_FIRST_BYTE;
    const int32_t end = d_options.saveTo.empty() ? IMAGE_WRITTEN_SIZE : EEPROM_BYTES;
    d_out.step(format("Reading the EEPROM: addresses 1 to %d", end - 1));
    if (d_out.lines()) d_out.event("phase", Json::object().set("phase", "reading"));
    if (const auto failure = eeprom.read(1, end, current)) {
        d_result.address = failure->address;
        d_result.reason = failure->why;
        return d_options.mode == Mode::verifyOnly ? Outcome::verifyReadFailed : Outcome::readFailed;
    }
    return std::nullopt;
}

Outcome OneDevice::verify(Eeprom& eeprom) {
    d_out.step(format("Verifying: reading addresses 1 to %d back", IMAGE_WRITTEN_SIZE - 1));
    if (d_out.lines()) d_out.event("phase", Json::object().set("phase", "verifying"));
    std::vector<uint8_t> readBack(EEPROM_BYTES, 0);
    if (const auto failure = eeprom.read(1, IMAGE_WRITTEN_SIZE, readBack)) {
        d_result.verified = false;
        d_result.address = failure->address;
        d_result.reason = failure->why;
        return Outcome::verifyReadFailed;
    }
    d_result.difference = compare(readBack, d_file.image);
    d_result.verified = d_result.difference->count == 0;
    return *d_result.verified ? Outcome::done : Outcome::verifyMismatch;
}

Outcome OneDevice::update(Eeprom& eeprom, const std::vector<uint8_t>& current) {
    std::vector<uint16_t> addresses;
    for (int32_t a = 0; a < IMAGE_WRITTEN_SIZE; ++a)
        if (!d_options.onlyChanged || a == 0 || current[static_cast<size_t>(a)] != d_file.image.buffer[a])
            addresses.push_back(static_cast<uint16_t>(a));
    d_result.toWrite = static_cast<int32_t>(addresses.size());

    if (const HeaderVerdict header = headerVerdict(d_file.info, 0); !header.findable)
        d_out.warning(wrap("warning: " + header.text + ". Writing it as asked (--force)."));
    // From the first byte to the end of the verify, SIGTERM and SIGHUP wait:
    // an image cut in half is what loses an oscilloscope.
    std::optional<StopSignals::Hold> hold;
    if (d_context.stopSignals) hold.emplace(*d_context.stopSignals);
    JournalRecord record = startRecord();
    Eeprom::Writes writes;
    {
        const std::unique_ptr<logind::Inhibitor> awake = takeSleepLock();
        Progress progress(d_out, d_result.toWrite);
        // Told once the oscilloscope has acknowledged the first `done` addresses.
        progress.onStep([&record, &addresses](int32_t done) {
            record.acknowledged(done, addresses[static_cast<size_t>(done - 1)]);
        });
        writes = eeprom.write(d_file.image.buffer.get(), addresses, progress);
    }
    d_result.written = writes.written;
    d_result.acknowledgedAfter = writes.acknowledgedAfter;
    d_result.unknownAfter = writes.unknownAfter;
    Outcome outcome = Outcome::done;
    if (writes.stop != Eeprom::Writes::none) {
        d_result.address = writes.at;
        outcome = writes.stop == Eeprom::Writes::failed ? Outcome::writeFailed : Outcome::interrupted;
    } else {
        if (d_options.onlyChanged)
            d_out.say(format("Wrote %d of %d bytes (the others were already right).", d_result.written,
                             IMAGE_WRITTEN_SIZE));
        else
            d_out.say(format("Wrote %d bytes.", d_result.written));
        if (d_options.verify) outcome = verify(eeprom);
    }
    endRecord(record, outcome);
    return outcome;
}

JournalRecord OneDevice::startRecord() {
    JournalRecord record;
    if (!d_context.journal.enabled()) {
        if (!d_context.noJournal.empty())
            d_out.warning(wrap("warning: no journal of updates is kept (" + d_context.noJournal +
                               "); the update goes on without it."));
        return record;
    }
    const windrvr::ScannedDevice& device = *d_result.device;
    JournalEntry entry;
    entry.location = device.location;
    entry.vendor = format("%04x", device.vendorId);
    entry.product = format("%04x", device.productId);
    entry.description = device.description;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(d_options.image, error);
    entry.image = error ? d_options.image : absolute.lexically_normal().string();
    entry.sha256 = sha256Hex(d_file.head.data(), d_file.head.size());
    entry.onlyChanged = d_options.onlyChanged;
    entry.toWrite = d_result.toWrite;
    Options again = d_options;  // the image named wherever the command is run
    again.image = entry.image;
    entry.resume = resumeCommand(again, device.location);
    d_out.step("Recording the update in the journal " + printable(d_context.journal.file()));
    std::string why;
    if (!record.start(d_context.journal, entry, d_before, why))
        d_out.warning(wrap("warning: the journal of updates cannot be written (" + printable(why) +
                           "); the update goes on without it."));
    return record;
}

void OneDevice::endRecord(JournalRecord& record, Outcome outcome) {
    if (!record.started()) return;
    Result ended = d_result;
    ended.outcome = outcome;
    std::string why;
    if (!record.end(outcomeName(outcome), outcome == Outcome::done ? "" : outcomeText(ended), d_result.verified, why))
        d_out.warning(wrap("warning: the end of this update cannot be written to the journal (" + printable(why) +
                           ")."));
}

std::unique_ptr<logind::Inhibitor> OneDevice::takeSleepLock() {
    if (!d_context.sleepLock) return nullptr;
    std::unique_ptr<logind::Inhibitor> lock = d_context.sleepLock();
    if (lock && lock->held())
        d_out.step("Holding a sleep lock: logind keeps the machine from sleeping and shutting down until "
                   "the last byte is written");
    else
        d_out.step("No sleep lock (" + (lock ? lock->whyNot() : std::string("none asked for")) +
                   "): nothing keeps the machine from sleeping or shutting down during the write");
    return lock;
}

// After a verified update: the power cycle asked for, then the oscilloscope
// seen to leave and to come back at its location, and to answer.
Outcome OneDevice::confirm() {
    const std::string location = d_result.device->location;
    const std::string where = printable(location);
    sayVerified(d_out, d_result);
    d_result.verdictShown = true;
    d_out.notice(wrap(format("Power-cycle the oscilloscope now: unplug it and plug it in again (waiting "
                             "%d s for it to come back; Ctrl-C skips).",
                             d_options.confirmSeconds)));
    if (d_out.lines()) d_out.event("phase", Json::object().set("phase", "confirming"));
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(d_options.confirmSeconds);
    const auto at = [this, &location] {
        return d_context.deviceAt ? d_context.deviceAt(location) : std::nullopt;
    };
    // Whether the oscilloscope is (`present`) or is not there before the deadline.
    const auto until = [&](bool present) {
        for (;;) {
            if (at().has_value() == present) return true;
            if (interrupted(d_context) || Clock::now() >= deadline) return false;
            if (d_context.awaitChange) d_context.awaitChange(deadline);
        }
    };
    const bool left = until(false);
    if (!left || !until(true)) {
        if (interrupted(d_context)) {
            d_result.confirmed = "skipped";
            return Outcome::done;
        }
        d_result.reason = format("the oscilloscope at %s %s within %d s", where.c_str(),
                                 left ? "did not come back" : "was not power-cycled", d_options.confirmSeconds);
        return Outcome::notConfirmed;
    }
    d_result.back = at();
    if (!d_result.back) d_result.back = d_result.device;  // gone again since: named as it was
    if (!reachable(d_result.back->vendorId, d_result.back->productId)) return Outcome::unreachable;
    d_out.step("Opening the oscilloscope that came back: command D0");
    if (d_context.selectDevice) d_context.selectDevice(location);
    Eeprom eeprom(d_context);
    if (!eeprom.open()) {
        d_result.reason = format("the oscilloscope came back as %04x:%04x at %s but does not answer",
                                 d_result.back->vendorId, d_result.back->productId, where.c_str());
        return Outcome::notConfirmed;
    }
    d_result.confirmed = "answers";
    return Outcome::done;
}

Outcome OneDevice::onDevice() {
    if (takesImage()) {
        d_file = readImageFile(d_options.image);
        // An image that would make the oscilloscope unreachable for this tool
        // is refused before any device is touched, unless forced; comparing
        // with it touches nothing.
        const UpdateRefusal refusal = d_options.mode == Mode::verifyOnly
                                          ? UpdateRefusal{d_file.refusal}
                                          : updateRefusal(d_file, d_options.force);
        if (!refusal.reason.empty()) {
            d_result.reason = refusal.reason;
            d_result.forceable = refusal.forceable;
            return Outcome::imageRefused;
        }
        d_result.firstBytesOnly = d_file.unwrittenData > 0;
    }
    if (!d_options.saveTo.empty()) {
        struct stat status {};
        if (::lstat(d_options.saveTo.c_str(), &status) == 0) return Outcome::fileExists;
    }
    if (const auto refused = choose()) return *refused;

    const windrvr::ScannedDevice& device = *d_result.device;
    const char* verb = d_options.mode == Mode::dryRun       ? "Checking "
                       : d_options.mode == Mode::read       ? "Reading "
                       : d_options.mode == Mode::verifyOnly ? "Verifying "
                                                            : "Updating ";
    d_out.say(verb + format("%04x:%04x at ", device.vendorId, device.productId) +
              printable(device.location) + " (" + printable(device.description) + ")");
    if (writes() || d_options.mode == Mode::dryRun) {
        if (const HeaderVerdict note = headerVerdict(d_file.info, device.productId);
            note.findable && !note.text.empty())
            d_out.notice(wrap(note.text));
        if (d_file.unwrittenData > 0)
            d_out.notice(wrap(format("The image holds %zu bytes past address %d that are not 0xFF; "
                                     "the update never writes them.",
                                     d_file.unwrittenData, IMAGE_WRITTEN_SIZE - 1)));
    }
    // Said before the device is touched: the oscilloscope may hold part of an image.
    d_before = d_context.journal.unfinishedAt(device.location);
    if (d_before) {
        d_out.warning(unfinishedText(*d_before));
        d_result.unfinishedBefore = d_before->toJson();
    }

    Eeprom eeprom(d_context);
    d_out.step("Opening the oscilloscope: command D0, then the 13 relay reset writes");
    if (!eeprom.open()) return Outcome::openFailed;

    std::vector<uint8_t> current;
    const bool readsFirst = d_options.mode != Mode::update || d_options.onlyChanged ||
                            !d_options.saveTo.empty();
    if (readsFirst)
        if (const auto failed = readCurrent(eeprom, current)) return *failed;
    if (!d_options.saveTo.empty()) {
        if (!saveFile(d_options.saveTo, current, d_result.reason)) return Outcome::fileNotSaved;
        d_result.saved = true;
        if (d_options.mode != Mode::read) saySaved(d_out, d_options.saveTo);
    }
    switch (d_options.mode) {
    case Mode::dryRun:
        d_result.difference = compare(current, d_file.image);
        return Outcome::done;
    case Mode::read: return Outcome::done;
    case Mode::verifyOnly:
        d_result.difference = compare(current, d_file.image);
        d_result.verified = d_result.difference->count == 0;
        return *d_result.verified ? Outcome::done : Outcome::verifyMismatch;
    default: return update(eeprom, current);
    }
}

// One oscilloscope after another: each run as the first, then the wait for
// it to leave; Ctrl-C between them ends with a tally.
int repeat(const Options& options, Context& context) {
    Output& out = context.output;
    std::vector<Result> results;
    Json doc = Json::array();
    for (;;) {
        OneDevice one(options, context, !results.empty());
        const int code = one.run();
        const Result& r = one.result();
        if (r.outcome == Outcome::stoppedWaiting) break;
        if (r.outcome == Outcome::severalDevices || r.outcome == Outcome::imageRefused) return code;
        results.push_back(r);
        doc.push(toJson(r));
        const std::string where = printable(r.device ? r.device->location : r.location);
        out.say(oneOfMany(results.size(), where, toJson(r), options.mode, options.verify));
        if (interrupted(context) || !r.device) break;
        out.say("Unplug it; then plug in the next one.");
        const std::string location = r.device->location;
        if (context.selectDevice) context.selectDevice("");
        scanUntil(context, std::nullopt, [&location](const auto& found) {
            for (const auto& d : found)
                if (d.location == location) return false;
            return true;
        });
        if (interrupted(context)) break;
    }
    // Done is verified (--verify-only: identical), unless verify was turned off.
    const char* done = options.mode == Mode::verifyOnly ? "identical" : options.verify ? "verified" : "written";
    size_t good = 0;
    int worst = EXIT_DONE;
    for (const Result& r : results) {
        good += r.outcome == Outcome::done;
        worst = std::max(worst, r.exitCode());
    }
    if (results.empty()) worst = EXIT_NO_DEVICE;
    out.say(results.empty() ? std::string("No oscilloscope was done.")
                            : format("%zu oscilloscope%s: %zu %s, %zu not.", results.size(),
                                     results.size() == 1 ? "" : "s", good, done, results.size() - good));
    if (out.json()) out.data(Json::object().set("results", doc).set("exit_code", worst).dump());
    return worst;
}


// The journal of updates: one line each, oldest first; the command that
// finishes the last one at a location when it did not finish.
int history(const Options& options, Context& context) {
    Output& out = context.output;
    const Journal& journal = context.journal;
    if (!journal.enabled()) {
        out.error("romwrite-cli: no journal of updates is kept (" + context.noJournal + ").");
        return EXIT_USAGE;
    }
    std::vector<JournalEntry> entries;
    std::string why;
    if (!journal.read(entries, why)) {
        out.error("romwrite-cli: the journal of updates cannot be read: " + printable(why) + ".");
        return EXIT_USAGE;
    }
    if (out.json()) {
        Json updates = Json::array();
        for (const JournalEntry& e : entries) updates.push(e.toJson());
        out.data(Json::object().set("journal", printable(journal.file())).set("updates", updates).dump());
        return EXIT_DONE;
    }
    if (entries.empty()) {
        out.note("No update recorded in " + printable(journal.file()) + ".");
        return EXIT_DONE;
    }
    // The last update at each location: only that one's command finishes anything.
    std::set<std::string> seen;
    std::vector<bool> last(entries.size());
    for (size_t i = entries.size(); i-- > 0;) last[i] = seen.insert(entries[i].location).second;
    std::vector<std::vector<std::string>> rows = {{"started", "location", "device", "image", "written", "last", "result"}};
    for (const JournalEntry& e : entries) {
        std::string result = e.running                ? "running"
                             : e.ended.empty()        ? "did not finish"
                             : e.result == "done"     ? (e.verified.value_or(false) ? "verified" : "written")
                                                      : resultWord(Json::object().set("outcome", e.result),
                                                                   Mode::update, true);
        const size_t slash = e.image.find_last_of('/');
        rows.push_back({shortTime(e.started), printable(e.location), e.vendor + ":" + e.product,
                        printable(slash == std::string::npos ? e.image : e.image.substr(slash + 1)),
                        e.written ? format("%d of %d", *e.written, e.toWrite) : "? of " + std::to_string(e.toWrite),
                        e.lastAcknowledged ? format("0x%04X", *e.lastAcknowledged) : "-", result});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    std::string text;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (size_t c = 0; c < rows[r].size(); ++c) {
            std::string cell = rows[r][c];
            if (c + 1 < rows[r].size()) cell.resize(width[c], ' ');
            line += (c ? "  " : "") + cell;
        }
        text += (r ? "\n" : "") + line;
        if (r == 0) continue;
        const JournalEntry& e = entries[r - 1];
        if (options.verbose > 0)
            text += "\n  " + printable(e.image) + "\n  SHA-256 " + e.sha256 +
                    (e.error.empty() ? "" : "\n  " + e.error);
        if (last[r - 1] && !e.finished() && !e.running && !e.resume.empty())
            text += "\n  to finish it: " + printable(e.resume);
    }
    out.say(text);
    return EXIT_DONE;
}

}  // namespace

bool interrupted(const Context& context) {
    return context.interrupted != nullptr && context.interrupted->load();
}

Scan scanUntil(Context& context, std::optional<Clock::time_point> deadline,
               const std::function<bool(const std::vector<windrvr::ScannedDevice>&)>& done) {
    Scan scan;
    for (;;) {
        scan.devices = devicesNow(context);
        if ((scan.done = done(scan.devices))) return scan;
        if (interrupted(context) || (deadline && Clock::now() >= *deadline) || !context.awaitChange)
            return scan;
        context.awaitChange(deadline.value_or(Clock::time_point::max()));
    }
}

void useDriver(Context& context, windrvr::Driver& driver) {
    context.listDevices = [&driver] {
        return driver.listDevices(USB::vendorId(), USB::productIds());
    };
    context.deviceAt = [&driver](const std::string& location) { return driver.deviceAt(location); };
    context.selectDevice = [&driver](const std::string& location) { driver.selectDevice(location); };
    context.awaitChange = [&context](Clock::time_point deadline) {
        // A poll: the next scan in 250 ms, sooner when the user stops.
        const Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::milliseconds(250));
        while (!interrupted(context) && Clock::now() < until)
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), until - Clock::now()));
    };
    context.observeTransfers = [&driver](windrvr::TransferObserver observer) {
        driver.observeTransfers(std::move(observer));
    };
}

int run(const Options& options, Context& context) {
    Output& out = context.output;
    out.setFormat(options.format);
    out.setQuiet(options.quiet);
    out.setVerbose(options.verbose);
    switch (options.mode) {
    case Mode::help: out.data(usage()); return EXIT_DONE;
    case Mode::version: out.data(std::string(PROGRAM) + " " + VERSION); return EXIT_DONE;
    case Mode::info: return describe(options, context);
    case Mode::history: return history(options, context);
    default: break;
    }
    // Every other mode meets the devices.
    if (context.connect) context.connect(context);
    if (options.mode == Mode::list) return list(context);
    if (options.all) return updateAll(options, context);  // its board says what stopped it
    const int code = options.repeat ? repeat(options, context) : OneDevice(options, context).run();
    if (context.stopSignals)
        if (const std::string notice = stopNotice(context.stopSignals->stoppedBy(), context.stopSignals->heldBack());
            !notice.empty())
            out.error(wrap(notice));
    return code;
}

}  // namespace cli
