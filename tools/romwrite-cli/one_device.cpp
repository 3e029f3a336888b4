/*
 * Carries one run on one oscilloscope through its steps. onDevice checks the image and the save
 * path, chooses and opens the device, reads its EEPROM where the mode needs it and saves it, then
 * calls the mode's function from its ModeRow. The four mode functions are friends that work on
 * shared state: d_file holds the image, d_current the contents read first, and d_result everything
 * the final rendering and exit code use. write() surrounds the EEPROM writes with a journal
 * record, a sleep lock and a hold on SIGTERM and SIGHUP that lasts through the verify. run() calls
 * onDevice, then the optional power-cycle confirmation, and renders the result once.
 */
#include "tools/romwrite-cli/one_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/posix/fd.h"
#include "tools/common/printable.h"
#include "tools/romwrite-cli/commands.h"
#include "tools/common/sha256.h"

namespace cli {
namespace {


// Addresses 1 to 7167 of `contents` against the image.
Difference compare(const std::vector<uint8_t>& contents, const FirmwareImage& image) {
    Difference d;
    // Address 0 is left out because it cannot be read back; `contents` must hold at least
    // IMAGE_WRITTEN_SIZE bytes.
    for (int32_t a = 1; a < IMAGE_WRITTEN_SIZE; ++a) {
        if (contents[static_cast<size_t>(a)] == image.buffer[a]) continue;
        // Only the first mismatch is kept whole, while d.address is still negative; count goes on
        // over all of them. For example, mismatches at 5 and 9 give address 5 and count 2.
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
    // fsync means a file reported as saved has reached the disk. The errno of the first failure is
    // kept.
    if (!posix::writeAll(fd, contents.data(), contents.size()) || ::fsync(fd) != 0) error = errno;
    // A close error counts only if nothing failed before it, so `why` names the earliest failure.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return true;
    ::unlink(path.c_str());
    why = std::strerror(error);
    return false;
}

}  // namespace

// Location and file are set from the options up front, so the result names them even when the run
// ends before a device is chosen.
OneDevice::OneDevice(const Options& options, Context& context, bool next)
    : d_options(options), d_mode(modeRow(options.mode)), d_context(context), d_out(context.output()),
      d_next(next) {
    d_result.location = options.device;
    d_result.file = options.saveTo;
}

int OneDevice::run() {
    Outcome outcome = onDevice();
    // Closes the EEPROM before any confirmation; confirm() opens a fresh Eeprom on the
    // oscilloscope that comes back.
    d_eeprom.reset();  // the oscilloscope is let go: a power cycle takes it anyway
    // Confirmation follows only a done outcome with --confirm whose verify passed. An unset
    // `verified` (no verify was run) counts as not verified.
    if (outcome == Outcome::done && d_options.confirm && d_result.verified.value_or(false)) {
        // A program asked to stop waits for no power cycle.
        if (d_context.interrupted()) {
            sayVerified(d_out, d_result);
            d_result.confirmed = "skipped";
        } else {
            outcome = confirm();
        }
    }
    d_result.outcome = outcome;
    if (const int sig = d_context.stopSignals().stoppedBy(); sig != 0) d_result.stoppedBy = signalName(sig);
    // The resume command names the device's location, so it is given only once a device was
    // chosen.
    if (needsFinishing(outcome) && d_result.device)
        d_result.resume = resumeCommand(d_options, d_result.device->location);
    // Ctrl-C between the oscilloscopes of --repeat is its end: the tally tells.
    if (outcome == Outcome::stoppedWaiting && d_options.repeat) return d_result.exitCode();
    renderText(d_result, d_options, d_out);
    if (d_out.json()) d_out.data(toJson(d_result, d_options).dump());
    if (d_out.lines()) d_out.event("result", toJson(d_result, d_options));
    return d_result.exitCode();
}

// The oscilloscope to use: the one asked for, or the only one there is,
// waited for with --wait. Several without a choice are refused before any
// of them is touched.
std::optional<Outcome> OneDevice::choose() {
    d_context.selectDevice("");  // every device, as a new process finds them
    auto devices = d_context.listDevices();
    d_out.step(format("Scanning for oscilloscopes: %zu found", devices.size()));
    // True when the location asked for is among those found, or, without --device, when anything
    // at all was found.
    const auto there = [this](const std::vector<windrvr::ScannedDevice>& found) {
        if (d_options.device.empty()) return !found.empty();
        for (const auto& d : found)
            if (d.location == d_options.device) return true;
        return false;
    };
    // Waiting happens only when the wanted device is missing and --wait or --repeat is given;
    // otherwise the first scan is judged as it is.
    if (!there(devices) && (d_options.wait || d_options.repeat)) {
        const std::string what = !d_options.device.empty() ? "an oscilloscope at " + printable(d_options.device)
                                 : d_next                  ? std::string("the next oscilloscope")
                                                           : std::string("an oscilloscope");
        d_out.say("Waiting for " + what +
                  (d_options.waitSeconds ? format(" (at most %d s; Ctrl-C stops).", d_options.waitSeconds)
                                         : std::string(" (Ctrl-C stops).")));
        if (d_out.lines()) d_out.event("phase", Json::object().set("phase", "waiting"));
        std::optional<Clock::time_point> deadline;
        // A waitSeconds of 0 leaves the deadline empty: the wait has no time limit.
        if (d_options.waitSeconds) deadline = Clock::now() + std::chrono::seconds(d_options.waitSeconds);
        // Seen twice in a row: a connector bounces as it is plugged in.
        bool seen = false;
        // `seen` holds the previous scan's answer, so the predicate is true only on the second
        // scan in a row that finds the device. For example, found, gone, found, found ends on the
        // fourth scan.
        const Scan scan = scanUntil(d_context, deadline, [&](const auto& found) {
            const bool twice = there(found) && seen;
            seen = there(found);
            return twice;
        });
        devices = scan.devices;
        // A scan ended by a stop request gives stoppedWaiting. One ended by the deadline records
        // the wait and falls through, so the refusals below judge what the last scan found.
        if (!scan.done && d_context.interrupted()) return Outcome::stoppedWaiting;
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
        // The devices found go into the result, so the refusal can name them.
        d_result.found = devices;
        return !d_options.device.empty() ? Outcome::noDeviceAt
               : devices.empty()         ? Outcome::noDevice
                                         : Outcome::severalDevices;
    }
    // Returning nullopt means the run goes on, with d_result.device set and selected.
    d_context.selectDevice(d_result.device->location);
    return std::nullopt;
}

std::optional<Outcome> OneDevice::readCurrent() {
    // Address 0 cannot be read back: a saved copy holds the value every
    // image this tool writes has there, so the file can be written back as
    // it is.
    d_current.assign(EEPROM_BYTES, IMAGE_FILL);
    d_current[0] = IMAGE_FIRST_BYTE;
    // Without a save only the written range is read; with --backup or --read the whole EEPROM is
    // read, so the file is a full copy. read(1, end) covers addresses 1 to end - 1.
    const int32_t end = d_options.saveTo.empty() ? IMAGE_WRITTEN_SIZE : EEPROM_BYTES;
    d_out.step(format("Reading the EEPROM: addresses 1 to %d", end - 1));
    if (d_out.lines()) d_out.event("phase", Json::object().set("phase", "reading"));
    if (const auto failure = d_eeprom->read(1, end, d_current)) {
        d_result.address = failure->address;
        d_result.reason = failure->why;
        // The same read failure is reported as a verify read failure in verify-only mode and as
        // readFailed in the others.
        return d_options.mode == Mode::verifyOnly ? Outcome::verifyReadFailed : Outcome::readFailed;
    }
    return std::nullopt;
}

Outcome OneDevice::verify() {
    d_out.step(format("Verifying: reading addresses 1 to %d back", IMAGE_WRITTEN_SIZE - 1));
    if (d_out.lines()) d_out.event("phase", Json::object().set("phase", "verifying"));
    // Sized EEPROM_BYTES so compare() can index up to IMAGE_WRITTEN_SIZE - 1; address 0 stays 0
    // and is never compared.
    std::vector<uint8_t> readBack(EEPROM_BYTES, 0);
    if (const auto failure = d_eeprom->read(1, IMAGE_WRITTEN_SIZE, readBack)) {
        d_result.verified = false;
        d_result.address = failure->address;
        d_result.reason = failure->why;
        return Outcome::verifyReadFailed;
    }
    d_result.difference = compare(readBack, d_file.image);
    d_result.verified = d_result.difference->count == 0;
    return *d_result.verified ? Outcome::done : Outcome::verifyMismatch;
}

Outcome OneDevice::write() {
    // --only-changed: address 0 (which cannot be read back) and those that differ.
    std::vector<uint16_t> addresses;
    // Without --only-changed every address from 0 to IMAGE_WRITTEN_SIZE - 1 is listed. With it,
    // d_current must already be read, which readsFirst in onDevice ensures. For example, if 3
    // bytes differ, toWrite is 4, counting address 0.
    for (int32_t a = 0; a < IMAGE_WRITTEN_SIZE; ++a)
        if (!d_options.onlyChanged || a == 0 || d_current[static_cast<size_t>(a)] != d_file.image.buffer[a])
            addresses.push_back(static_cast<uint16_t>(a));
    d_result.toWrite = static_cast<int32_t>(addresses.size());

    // Reaching this point with an unfindable header means updateRefusal let the image through only
    // because of --force, so it is warned about once more.
    if (const HeaderVerdict header = headerVerdict(d_file.info, 0); !header.findable)
        d_out.warning(wrap("warning: " + header.text + ". Writing it as asked (--force)."));
    // From the first byte to the end of the verify, SIGTERM and SIGHUP wait:
    // an image cut in half is what loses an oscilloscope.
    const StopSignals::Hold hold(d_context.stopSignals());
    // The record is started before the first byte is written, so an interrupted update leaves an
    // entry that unfinishedAt can report on the next run.
    JournalRecord record = startRecord();
    Eeprom::Writes writes;
    {
        // The sleep lock and the progress live only in this block, so the lock is let go after the
        // last write and before the verify.
        const std::unique_ptr<logind::Inhibitor> awake = takeSleepLock();
        Progress progress(d_out, d_result.toWrite);
        // Told once the oscilloscope has acknowledged the first `done` addresses.
        progress.onStep([&record, &addresses](int32_t done) {
            // `done` counts from 1, so addresses[done - 1] is the last acknowledged address; done
            // = 3 records addresses[2].
            record.acknowledged(done, addresses[static_cast<size_t>(done - 1)]);
        });
        writes = d_eeprom->write(d_file.image.buffer.get(), addresses, progress);
    }
    d_result.written = writes.written;
    d_result.acknowledgedAfter = writes.acknowledgedAfter;
    d_result.unknownAfter = writes.unknownAfter;
    Outcome outcome = Outcome::done;
    // Any stop other than `failed` counts as an interruption; writes.at is the address where the
    // writes stopped.
    if (writes.stop != Eeprom::Writes::none) {
        d_result.address = writes.at;
        outcome = writes.stop == Eeprom::Writes::failed ? Outcome::writeFailed : Outcome::interrupted;
    } else {
        if (d_options.onlyChanged)
            d_out.say(format("Wrote %d of %d bytes (the others were already right).", d_result.written,
                             IMAGE_WRITTEN_SIZE));
        else
            d_out.say(format("Wrote %d bytes.", d_result.written));
        // The verify runs only after a complete write and only with --verify; otherwise `verified`
        // stays unset and run() does not confirm.
        if (d_options.verify) outcome = verify();
    }
    // The journal entry is closed with the final outcome, which includes the verify's.
    endRecord(record, outcome);
    return outcome;
}

JournalRecord OneDevice::startRecord() {
    JournalRecord record;
    const Journal& journal = d_context.journal();
    // With no journal, the warning is given only when the context has a reason. The record
    // returned is not started, so endRecord skips it.
    if (!journal.enabled()) {
        if (const std::string why = d_context.whyNoJournal(); !why.empty())
            d_out.warning(wrap("warning: no journal of updates is kept (" + why +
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
    // If making the path absolute fails, the path is kept as given.
    entry.image = error ? d_options.image : absolute.lexically_normal().string();
    // The hash covers d_file.head, the part of the file that was read.
    entry.sha256 = sha256Hex(d_file.head.data(), d_file.head.size());
    entry.onlyChanged = d_options.onlyChanged;
    entry.toWrite = d_result.toWrite;
    Options again = d_options;  // the image named wherever the command is run
    again.image = entry.image;
    entry.resume = resumeCommand(again, device.location);
    d_out.step("Recording the update in the journal " + printable(journal.file()));
    std::string why;
    // A failed start only warns; the update goes on with a record that is not started.
    if (!record.start(journal, entry, d_before, why))
        d_out.warning(wrap("warning: the journal of updates cannot be written (" + printable(why) +
                           "); the update goes on without it."));
    return record;
}

void OneDevice::endRecord(JournalRecord& record, Outcome outcome) {
    if (!record.started()) return;
    // A copy carries the final outcome for outcomeText, because d_result.outcome is set only in
    // run().
    Result ended = d_result;
    ended.outcome = outcome;
    std::string why;
    // A done outcome is recorded with an empty text.
    if (!record.end(outcomeName(outcome), outcome == Outcome::done ? "" : outcomeText(ended), d_result.verified, why))
        d_out.warning(wrap("warning: the end of this update cannot be written to the journal (" + printable(why) +
                           ")."));
}

std::unique_ptr<logind::Inhibitor> OneDevice::takeSleepLock() {
    std::unique_ptr<logind::Inhibitor> lock = d_context.sleepLock();
    // A null lock and a lock not held both let the write go on; the message then gives whyNot, or
    // says that no lock was asked for.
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
    d_out.notice(wrap(format("Power-cycle the oscilloscope now: unplug it and plug it in again (waiting "
                             "%d s for it to come back; Ctrl-C skips).",
                             d_options.confirmSeconds)));
    if (d_out.lines()) d_out.event("phase", Json::object().set("phase", "confirming"));
    // One deadline covers both leaving and coming back, so confirmSeconds bounds the whole power
    // cycle.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(d_options.confirmSeconds);
    // Whether the oscilloscope is (`present`) or is not there before the deadline.
    const auto until = [&](bool present) {
        for (;;) {
            // Polls deviceAt and waits in awaitChange between checks. It returns false on a stop
            // request or at the deadline.
            if (d_context.deviceAt(location).has_value() == present) return true;
            if (d_context.interrupted() || Clock::now() >= deadline) return false;
            d_context.awaitChange(deadline);
        }
    };
    // The oscilloscope must first be seen gone, then back at the same location. If it never
    // leaves, `left` is false and the reason says it was not power-cycled.
    const bool left = until(false);
    if (!left || !until(true)) {
        if (d_context.interrupted()) {
            // A stop during the wait skips the confirmation but keeps the done outcome of the
            // verified write.
            d_result.confirmed = "skipped";
            return Outcome::done;
        }
        d_result.reason = format("the oscilloscope at %s %s within %d s", where.c_str(),
                                 left ? "did not come back" : "was not power-cycled", d_options.confirmSeconds);
        return Outcome::notConfirmed;
    }
    d_result.back = d_context.deviceAt(location);
    if (!d_result.back) d_result.back = d_result.device;  // gone again since: named as it was
    // An oscilloscope that came back with IDs this tool cannot reach ends the run before it is
    // opened.
    if (!reachable(d_result.back->vendorId, d_result.back->productId)) return Outcome::unreachable;
    d_out.step("Opening the oscilloscope that came back: command D0");
    // The location is selected again for a new Eeprom, because run() let go of the one used for
    // the write.
    d_context.selectDevice(location);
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
    if (d_mode.image) {
        d_file = readImageFile(d_options.image);
        // An image that would make the oscilloscope unreachable for this tool
        // is refused before any device is touched, unless forced; comparing
        // with it touches nothing.
        const UpdateRefusal refusal =
            d_mode.writing ? updateRefusal(d_file, d_options.force) : UpdateRefusal{d_file.refusal};
        // Modes that do not write judge only the file's own refusal, so --force changes nothing
        // there. `forceable` tells the result whether --force would let the image through.
        if (!refusal.reason.empty()) {
            d_result.reason = refusal.reason;
            d_result.forceable = refusal.forceable;
            return Outcome::imageRefused;
        }
        d_result.firstBytesOnly = d_file.unwrittenData > 0;
    }
    if (!d_options.saveTo.empty()) {
        struct stat status {};
        // Any existing entry at the save path ends the run before a device is chosen, including a
        // dangling symbolic link, because lstat does not follow it.
        if (::lstat(d_options.saveTo.c_str(), &status) == 0) return Outcome::fileExists;
    }
    // choose() returns an outcome only to end the run.
    if (const auto refused = choose()) return *refused;

    const windrvr::ScannedDevice& device = *d_result.device;
    d_out.say(std::string(d_mode.verb) + format(" %04x:%04x at ", device.vendorId, device.productId) +
              printable(device.location) + " (" + printable(device.description) + ")");
    if (d_mode.writing) {
        // Asked with the real product ID. Only a findable header's note is shown here; an
        // unfindable one is warned about in write().
        if (const HeaderVerdict note = headerVerdict(d_file.info, device.productId);
            note.findable && !note.text.empty())
            d_out.notice(wrap(note.text));
        if (d_file.unwrittenData > 0)
            d_out.notice(wrap(format("The image holds %zu bytes past address %d that are not 0xFF; "
                                     "the update never writes them.",
                                     d_file.unwrittenData, IMAGE_WRITTEN_SIZE - 1)));
    }
    // Said before the device is touched: the oscilloscope may hold part of an image.
    d_before = d_context.journal().unfinishedAt(device.location);
    // d_before is also handed to the journal record in startRecord.
    if (d_before) {
        d_out.warning(unfinishedText(*d_before));
        d_result.unfinishedBefore = d_before->toJson();
    }

    d_eeprom.emplace(d_context);
    d_out.step("Opening the oscilloscope: command D0, then the 13 relay reset writes");
    if (!d_eeprom->open()) return Outcome::openFailed;

    // An update writes over what is there without reading it, unless it
    // writes only what differs or saves it first.
    const bool readsFirst = d_options.mode != Mode::update || d_options.onlyChanged || !d_options.saveTo.empty();
    if (readsFirst)
        if (const auto failed = readCurrent()) return *failed;
    if (!d_options.saveTo.empty()) {
        if (!saveFile(d_options.saveTo, d_current, d_result.reason)) return Outcome::fileNotSaved;
        d_result.saved = true;
        if (d_options.mode != Mode::read) saySaved(d_out, d_options.saveTo);
    }
    // Runs the mode's function from its row on the state built above.
    return d_mode.onDevice(*this);
}

Outcome update(OneDevice& run) { return run.write(); }

Outcome dryRun(OneDevice& run) {
    // A dry run compares the contents read first with the image and writes nothing.
    run.d_result.difference = compare(run.d_current, run.d_file.image);
    return Outcome::done;
}

// Read-out needs no further step: onDevice has already read the EEPROM and saved it.
Outcome readOut(OneDevice&) { return Outcome::done; }

Outcome verifyOnly(OneDevice& run) {
    run.d_result.difference = compare(run.d_current, run.d_file.image);
    // Verify-only judges the contents read first; unlike verify(), it makes no second read.
    run.d_result.verified = run.d_result.difference->count == 0;
    return *run.d_result.verified ? Outcome::done : Outcome::verifyMismatch;
}

}  // namespace cli
