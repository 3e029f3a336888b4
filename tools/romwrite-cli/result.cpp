/*
 * Maps each outcome to a JSON name, an exit code and whether a half-done write must be finished,
 * all through one lookup table, and words each outcome once in outcomeText. renderText and toJson
 * both build on that text: the first sends success to the human stream and failures to stderr with
 * advice chosen by mode, the second lays out the fields each mode reports. resultWord, oneOfMany
 * and tally read results back from their JSON, so they depend on the names and fields toJson
 * writes. Wrapping, device listing and the description of an unfinished journal entry complete the
 * set.
 */
#include "tools/romwrite-cli/result.h"

#include <algorithm>
#include <cctype>

#include "tools/romwrite-cli/image_file.h"
#include "tools/romwrite-cli/modes.h"
#include "tools/common/firmware_image.h"
#include "tools/common/printable.h"

namespace cli {
namespace {

// One row per outcome: its JSON name, its exit code, and whether the EEPROM may hold part of the
// image afterwards.
struct OutcomeFacts {
    Outcome outcome;
    const char* name;
    int exitCode;
    bool needsFinishing;
};

// Several outcomes share an exit code, but the name column must stay unique, since outcomeNamed
// maps a name back to the first row that matches.
const OutcomeFacts OUTCOMES[] = {
    {Outcome::done, "done", EXIT_DONE, false},
    {Outcome::imageRefused, "image-refused", EXIT_IMAGE_REFUSED, false},
    {Outcome::fileExists, "file-exists", EXIT_USAGE, false},
    {Outcome::fileNotSaved, "file-not-saved", EXIT_USAGE, false},
    {Outcome::noDevice, "no-device", EXIT_NO_DEVICE, false},
    {Outcome::severalDevices, "several-devices", EXIT_NO_DEVICE, false},
    {Outcome::noDeviceAt, "no-device-at", EXIT_NO_DEVICE, false},
    {Outcome::tooManyDevices, "too-many-devices", EXIT_NO_DEVICE, false},
    {Outcome::openFailed, "open-failed", EXIT_NO_DEVICE, false},
    {Outcome::readFailed, "read-failed", EXIT_WRITE_FAILED, false},
    {Outcome::writeFailed, "write-failed", EXIT_WRITE_FAILED, true},
    {Outcome::interrupted, "interrupted", EXIT_INTERRUPTED, true},
    {Outcome::verifyReadFailed, "verify-read-failed", EXIT_VERIFY_FAILED, true},
    {Outcome::verifyMismatch, "verify-mismatch", EXIT_VERIFY_FAILED, true},
    {Outcome::notStarted, "not-started", EXIT_NO_DEVICE, false},
    {Outcome::skipped, "skipped", EXIT_INTERRUPTED, false},
    {Outcome::stoppedWaiting, "stopped-waiting", EXIT_INTERRUPTED, false},
    {Outcome::notConfirmed, "not-confirmed", EXIT_NOT_CONFIRMED, false},
    {Outcome::unreachable, "unreachable", EXIT_UNREACHABLE, false},
    {Outcome::endedAbnormally, "ended-abnormally", EXIT_WRITE_FAILED, true},
};

// Linear search; an outcome with no row falls back to the first row, done.
const OutcomeFacts& facts(Outcome outcome) {
    for (const OutcomeFacts& f : OUTCOMES)
        if (f.outcome == outcome) return f;
    return OUTCOMES[0];
}

std::string capitalized(std::string text) {
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// An address in hex and decimal, e.g. 3563 gives "0x0DEB (3563)".
std::string at(int32_t address) { return format("0x%04X (%d)", address, address); }

std::string ids(const windrvr::ScannedDevice& d) { return format("%04x:%04x", d.vendorId, d.productId); }

const char* const ADDRESS_0 = "(Address 0 cannot be read back.)";

// Prints each paragraph wrapped (its own line breaks kept), then the
// command indented, on stderr or the human stream.
void paragraphs(Output& out, bool onStderr, const std::vector<std::string>& texts,
                const std::string& command = "") {
    std::string all;
    for (const std::string& t : texts) {
        size_t at = 0;
        for (size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
            all += wrap(t.substr(at, nl - at)) + "\n";
        all += wrap(t.substr(at)) + "\n";
    }
    if (!command.empty()) all += "  " + command + "\n";
    // Drops the newline after the last line, so the output call receives the text without a
    // trailing break.
    all.pop_back();
    if (onStderr)
        out.error(all);
    else
        out.say(all);
}

// What to do after writes that may have stopped half-way.
std::string finishAdvice() {
    return "Do not power off or unplug the oscilloscope: it keeps running its old firmware until "
           "it is powered off. To finish the update, run:";
}

std::string savedTo(const Result& r) { return printable(r.file); }

// A verify's difference: the first address with both values, and the count.
std::pair<std::string, std::string> mismatch(const Result& r) {
    // The first string is the address sentence, the second the count with its verb, e.g. count 1
    // gives "1 byte differs" and 3 gives "3 bytes differ".
    const Difference d = r.difference.value_or(Difference{});
    return {format("verify FAILED: address 0x%04X (%d) holds 0x%02X, the image has 0x%02X", d.address,
                   d.address, d.device, d.image),
            format("%d byte%s", d.count, d.count == 1 ? " differs" : "s differ")};
}

}  // namespace

const char* outcomeName(Outcome outcome) { return facts(outcome).name; }

// The reverse of outcomeName; an unknown name yields nullopt rather than a fallback.
std::optional<Outcome> outcomeNamed(const std::string& name) {
    for (const OutcomeFacts& f : OUTCOMES)
        if (name == f.name) return f.outcome;
    return std::nullopt;
}

int exitCodeOf(Outcome outcome) { return facts(outcome).exitCode; }

bool needsFinishing(Outcome outcome) { return facts(outcome).needsFinishing; }

std::string outcomeText(const Result& r) {
    // The location shown is the opened device's when there is one, otherwise the one asked for
    // with --device.
    const std::string where = printable(r.device ? r.device->location : r.location);
    switch (r.outcome) {
    case Outcome::done: return "";
    case Outcome::imageRefused: return r.reason;
    case Outcome::fileExists: return savedTo(r) + " exists";
    case Outcome::fileNotSaved: return savedTo(r) + ": " + r.reason;
    case Outcome::noDevice:
        // The wait is mentioned only when waited is non-zero, e.g. 30 gives "no oscilloscope found
        // (waited 30 s)".
        return "no oscilloscope found" + (r.waited ? format(" (waited %d s)", r.waited) : "");
    case Outcome::severalDevices: return format("%zu oscilloscopes found", r.found.size());
    case Outcome::noDeviceAt:
        return "no oscilloscope at " + where + (r.waited ? format(" (waited %d s)", r.waited) : "");
    case Outcome::tooManyDevices:
        return format("%zu oscilloscopes found; --all takes at most %zu", r.found.size(), ALL_LIMIT);
    case Outcome::openFailed: return "the oscilloscope at " + where + " could not be opened";
    case Outcome::readFailed:
        return "reading the EEPROM failed at address " + at(r.address) + ": " + r.reason;
    case Outcome::writeFailed: {
        // Each count picks singular or plural, e.g. 1 gives "1 later write" and 2 gives "2 later
        // writes".
        std::string text = format("the write to address 0x%04X (%d) failed", r.address, r.address);
        // Requests in flight when it failed: the EEPROM holds these too.
        if (r.acknowledgedAfter > 0)
            text += format("; the oscilloscope took %d later %s already on the way", r.acknowledgedAfter,
                           r.acknowledgedAfter == 1 ? "write" : "writes");
        if (r.unknownAfter > 0)
            text += format("; %d later %s may or may not have been taken", r.unknownAfter,
                           r.unknownAfter == 1 ? "write" : "writes");
        return text;
    }
    case Outcome::interrupted:
        return format("interrupted after %d of %d bytes (next address 0x%04X)", r.written, r.toWrite,
                      r.address);
    case Outcome::verifyReadFailed:
        return "verify: reading address " + at(r.address) + " failed: " + r.reason;
    case Outcome::verifyMismatch: {
        const auto [first, count] = mismatch(r);
        return first + "; " + count;
    }
    case Outcome::notStarted: return "could not be started: " + r.reason;
    case Outcome::skipped: return "interrupted before its turn";
    case Outcome::stoppedWaiting: return "interrupted while waiting for an oscilloscope";
    case Outcome::notConfirmed: return r.reason;
    case Outcome::unreachable:
        // Relies on back being set whenever the outcome is unreachable.
        return "the oscilloscope came back as " + ids(*r.back) + " at " + where +
               ": this tool (which looks for " + lookedFor() + ") no longer reaches it";
    case Outcome::endedAbnormally: return "ended without a result (" + r.reason + ")";
    }
    // Reached only if outcome holds a value outside the enumerators, since every enumerator
    // returns above.
    return "unknown outcome";
}

void sayVerified(Output& out, const Result& r) {
    // The temporary from the inner format lives until the end of the full expression, so its c_str
    // stays valid for the outer format.
    out.say(format("Verified addresses 1 to %d: identical to %s.\n%s", IMAGE_WRITTEN_SIZE - 1,
                   r.firstBytesOnly ? format("the image's first %d bytes", IMAGE_WRITTEN_SIZE).c_str()
                                    : "the image",
                   ADDRESS_0));
}

void saySaved(Output& out, const std::string& file) {
    out.say(format("Saved the EEPROM's %d bytes to %s.\n"
                   "Address 0 cannot be read back: the file holds 0x%02X there, as every image does.",
                   IMAGE_BUFFER_SIZE, printable(file).c_str(), IMAGE_FIRST_BYTE));
}

void renderText(const Result& r, const Options& options, Output& out) {
    const std::string text = outcomeText(r);
    const std::string where = printable(r.device ? r.device->location : r.location);
    const std::string name = printable(options.image);
    const Mode mode = options.mode;
    // Only update counts as writing; it decides the finishing advice and the resume command below.
    const bool writes = mode == Mode::update;
    switch (r.outcome) {
    case Outcome::done:
        switch (mode) {
        case Mode::update:
        case Mode::verifyOnly:
            // The confirmation, when it ran, came after the verdict.
            if (r.verified.value_or(false) && r.confirmed.empty()) sayVerified(out, r);
            // verifyOnly stops here; only update goes on to the confirmation line.
            if (!writes) return;
            // The "answers" branch relies on back being set, as it is dereferenced for the
            // identifiers.
            if (r.confirmed == "answers")
                out.say("The oscilloscope came back as " + ids(*r.back) + " at " + where + " and answers.");
            else if (r.confirmed == "skipped")
                out.say("Not confirmed (skipped): the oscilloscope starts the new firmware when it is "
                        "powered up.");
            else
                out.say("Power-cycle the oscilloscope to start the new firmware.");
            return;
        case Mode::dryRun: {
            // A missing difference reads as count 0 and so takes the "already hold the image"
            // branch.
            const Difference d = r.difference.value_or(Difference{});
            if (d.count == 0)
                out.say(format("Dry run: addresses 1 to %d already hold the image.\n"
                               "An update would write address 0 only, which cannot be read back.",
                               IMAGE_WRITTEN_SIZE - 1));
            else
                out.say(format("Dry run: %d of the addresses 1 to %d differ from the image.\n"
                               "The first is 0x%04X (%d): it holds 0x%02X where the image has 0x%02X.\n"
                               "Address 0 cannot be read back; an update always writes it.",
                               d.count, IMAGE_WRITTEN_SIZE - 1, d.address, d.address, d.device, d.image));
            out.say("Nothing was written.");
            return;
        }
        case Mode::read: saySaved(out, r.file); return;
        default: return;
        }
    case Outcome::imageRefused:
        paragraphs(out, true,
                   {name + ": " + text +
                    (r.forceable ? ". Nothing was written; --force writes it all the same." : "")});
        return;
    case Outcome::fileExists:
        paragraphs(out, true, {text + ": not overwritten; choose another file."});
        return;
    case Outcome::fileNotSaved:
        paragraphs(out, true, {text + (mode == Mode::read ? "; nothing saved." : "; nothing written to the device.")});
        return;
    case Outcome::noDevice:
    // Both outcomes share the failure prefix and go to stderr unwrapped.
    case Outcome::openFailed: out.error("USB initialize Failed: " + text + "."); return;
    case Outcome::severalDevices:
    case Outcome::noDeviceAt:
    case Outcome::tooManyDevices: {
        std::string message = text;
        // severalDevices and noDeviceAt list the found devices after the message; tooManyDevices
        // wraps the message and lists none.
        if (r.outcome == Outcome::severalDevices)
            message += "; choose one with --device LOCATION (or --all):";
        else if (r.outcome == Outcome::tooManyDevices)
            message = wrap(message + ": choose one with --device LOCATION, or name fewer USB/IP servers.");
        else
            message += r.found.empty() ? "; none was found." : "; found:";
        if (r.outcome != Outcome::tooManyDevices)
            for (const std::string& line : listLines(r.found)) message += "\n  " + line;
        out.error(message);
        return;
    }
    case Outcome::readFailed:
        // The closing sentence depends on mode and on whether a backup file was named: with one
        // named, the backup is reported as not saved either.
        paragraphs(out, true,
                   {capitalized(text) + ". " +
                    (mode == Mode::read ? "Nothing was saved."
                     : r.file.empty()     ? "Nothing was written."
                                          : "Nothing was written, and no backup saved.")});
        return;
    case Outcome::writeFailed:
        // The resume command, when present, is printed indented after the advice.
        paragraphs(out, true, {"USB Update Fw Failed: " + text + ".", finishAdvice()}, r.resume);
        return;
    case Outcome::interrupted:
    case Outcome::verifyReadFailed:
    case Outcome::verifyMismatch:
    case Outcome::endedAbnormally: {
        std::vector<std::string> texts = {capitalized(text) + "."};
        if (r.outcome == Outcome::verifyMismatch) {
            // one line each, as they fit
            const auto [first, count] = mismatch(r);
            // The mismatch replaces the single sentence with two lines, address then count.
            texts = {capitalized(first) + ";\n" + count + "."};
        }
        // The finishing advice and resume command are added only in update mode; verify-only
        // failures print just the sentence.
        if (writes) texts.push_back(finishAdvice());
        paragraphs(out, true, texts, writes ? r.resume : "");
        return;
    }
    case Outcome::notStarted:
    case Outcome::skipped:
    case Outcome::stoppedWaiting:
    case Outcome::notConfirmed:
    case Outcome::unreachable: paragraphs(out, true, {capitalized(text) + "."}); return;
    }
}

Json deviceJson(const windrvr::ScannedDevice& d) {
    // Identifiers are printed as four lowercase hex digits, e.g. 0x1AB0 gives "1ab0".
    return Json::object()
        .set("location", printable(d.location))
        .set("description", printable(d.description))
        .set("vendor", format("%04x", d.vendorId))
        .set("product", format("%04x", d.productId));
}

Json toJson(const Result& r, const Options& options) {
    const Mode mode = options.mode;
    Json doc = Json::object();
    // The mode's name and whether it takes an image both come from modeRow.
    doc.set("mode", modeRow(mode).name);
    if (modeRow(mode).image) doc.set("image", printable(options.image));
    doc.set("device", r.device ? deviceJson(*r.device) : Json());
    doc.set("dry_run", mode == Mode::dryRun);
    if (mode == Mode::update) {
        // bytes_written is null for endedAbnormally, otherwise the written count, including 0.
        doc.set("bytes_written", r.outcome == Outcome::endedAbnormally ? Json() : Json(r.written));
        doc.set("verified", r.verified);
        // The failure position and the in-flight counts appear only for writeFailed.
        if (r.outcome == Outcome::writeFailed)
            doc.set("failed_address", r.address)
                .set("acknowledged_after", r.acknowledgedAfter)
                .set("unknown_after", r.unknownAfter);
    }
    if (mode == Mode::verifyOnly) doc.set("verified", r.verified);
    if (mode == Mode::dryRun || mode == Mode::verifyOnly)
        doc.set("differing", r.difference ? Json(r.difference->count) : Json());
    if (mode != Mode::read) {
        Json first;
        // An address of -1 marks a difference with no first address; it and a missing difference
        // both give a null first_difference.
        if (r.difference && r.difference->address >= 0)
            first = Json::object()
                        .set("address", r.difference->address)
                        .set("device", r.difference->device)
                        .set("image", r.difference->image);
        doc.set("first_difference", first);
    }
    // --read reports its file; verify-only reports neither; other modes report the backup, null
    // when none was set.
    if (mode == Mode::read)
        doc.set("file", printable(r.file));
    else if (mode != Mode::verifyOnly)
        doc.set("backup", r.file.empty() ? Json() : Json(printable(r.file)));
    // saved appears only when some file was named.
    if (!r.file.empty()) doc.set("saved", r.saved);
    doc.set("outcome", outcomeName(r.outcome));
    if (r.outcome != Outcome::done) doc.set("error", outcomeText(r));
    if (needsFinishing(r.outcome) && !r.resume.empty()) doc.set("resume", printable(r.resume));
    // confirmed is written when a confirmation result exists, and for the two confirmation
    // failures it is false when empty.
    if (!r.confirmed.empty() || r.outcome == Outcome::notConfirmed || r.outcome == Outcome::unreachable)
        doc.set("confirmed", r.confirmed.empty() ? Json(false) : Json(r.confirmed));
    if (r.back) doc.set("came_back_as", deviceJson(*r.back));
    if (!r.unfinishedBefore.isNull()) doc.set("unfinished_before", r.unfinishedBefore);
    if (!r.stoppedBy.empty()) doc.set("stopped_by", r.stoppedBy);
    doc.set("exit_code", r.exitCode());
    return doc;
}

// The word the table gives a result.
std::string resultWord(const Json& result, const Options& options) {
    const Mode mode = options.mode;
    // The outcome is read back by name; an unknown name counts as endedAbnormally.
    const Outcome outcome = outcomeNamed(result["outcome"].string()).value_or(Outcome::endedAbnormally);
    switch (outcome) {
    case Outcome::done:
        // Done's word by precedence: read gives saved, verifyOnly identical, a confirmation that
        // answers came back, verify on verified, and otherwise written.
        return mode == Mode::read                          ? "saved"
               : mode == Mode::verifyOnly                  ? "identical"
               : result["confirmed"].string() == "answers" ? "came back"
               : options.verify                            ? "verified"
                                                           : "written";
    case Outcome::imageRefused: return "image refused";
    case Outcome::fileExists: return "file exists";
    case Outcome::fileNotSaved: return "file not saved";
    case Outcome::noDevice:
    case Outcome::noDeviceAt: return "not found";
    case Outcome::openFailed: return "not opened";
    case Outcome::readFailed: return "read failed";
    case Outcome::writeFailed: return "write failed";
    case Outcome::interrupted: return "interrupted";
    case Outcome::verifyReadFailed: return "verify failed";
    case Outcome::verifyMismatch: return mode == Mode::verifyOnly ? "differs" : "verify failed";
    case Outcome::notStarted: return "could not be started";
    case Outcome::skipped: return "not started";
    case Outcome::notConfirmed: return "not confirmed";
    case Outcome::unreachable: return "unreachable";
    // Also covers outcomes without a case, such as severalDevices, tooManyDevices and
    // stoppedWaiting.
    default: return "ended abnormally";
    }
}

std::string oneOfMany(size_t n, const std::string& where, const Json& result, const Options& options) {
    // Failures show their error text, a confirmed success a fixed phrase, and any other success
    // its table word.
    const bool done = result["outcome"].string() == outcomeName(Outcome::done);
    const bool back = result["confirmed"].string() == "answers";
    return format("Oscilloscope %zu: %s: %s", n, where.c_str(),
                  !done  ? result["error"].string().c_str()
                  : back ? "verified, came back and answers"
                         : resultWord(result, options).c_str());
}

std::string tally(const std::vector<Json>& results, const Options& options) {
    // An empty list gives a fixed sentence instead of "0 oscilloscopes".
    if (results.empty()) return "No oscilloscope was done.";
    // Done is verified (--verify-only: identical), unless verify was turned off.
    const char* done = options.mode == Mode::verifyOnly ? "identical" : options.verify ? "verified" : "written";
    size_t good = 0;
    // The bool adds 1 for each result whose outcome name is done.
    for (const Json& r : results) good += r["outcome"].string() == outcomeName(Outcome::done);
    // E.g. one result, none done, with --verify-only: "1 oscilloscope: 0 identical, 1 not."
    return format("%zu oscilloscope%s: %zu %s, %zu not.", results.size(), results.size() == 1 ? "" : "s", good,
                  done, results.size() - good);
}

std::vector<std::string> listLines(const std::vector<windrvr::ScannedDevice>& devices) {
    size_t width = 0;
    // The width is the longest printable location, so the description column lines up; e.g.
    // locations "usb:1-4" and "usb:1-10" give width 8, and the first is padded with one space.
    for (const auto& d : devices) width = std::max(width, printable(d.location).size());
    std::vector<std::string> lines;
    for (const auto& d : devices) {
        std::string where = printable(d.location);
        where.resize(width, ' ');
        lines.push_back(format("%04x:%04x  ", d.vendorId, d.productId) + where + "  " +
                        printable(d.description));
    }
    return lines;
}

std::string wrap(const std::string& text, size_t width) {
    std::string out, line;
    size_t at = 0;
    // Words are cut at single spaces; runs of spaces give empty words, which are skipped, and
    // newlines are not treated as breaks.
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
        at = space == std::string::npos ? text.size() : space + 1;
        if (word.empty()) continue;
        // A line breaks only when it already holds a word, so a word longer than width stays
        // alone; e.g. width 10 and "aaaa bbbb cccc" give "aaaa bbbb" then "cccc", since 9+1+4
        // exceeds 10.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line is appended without a newline.
    return out + line;
}

std::string unfinishedText(const JournalEntry& e) {
    std::string how;
    // An ended entry reports its error, or its result when no error was stored.
    if (!e.ended.empty())
        how = e.error.empty() ? "it ended as " + e.result : e.error;
    else if (!e.written)
        how = "how far it came is not known";
    else if (*e.written == 0 || !e.lastAcknowledged)
        how = "it stopped before the oscilloscope had acknowledged a byte";
    else if (*e.written >= e.toWrite)
        how = format("it stopped after its last write (0x%04X), before its verify had ended", *e.lastAcknowledged);
    else
        how = format("it stopped after 0x%04X (the last address acknowledged)", *e.lastAcknowledged);
    // Takes the image's name after the last slash; with no slash, find_last_of gives npos, which
    // plus one wraps to 0 and keeps the whole name.
    std::string text = wrap("The last update at " + printable(e.location) + " (" + printable(e.image.substr(e.image.find_last_of('/') + 1)) +
                            ", " + shortTime(e.started) + ") did not finish: " + how + ".");
    // The resume command follows on its own indented line when the entry has one.
    if (!e.resume.empty()) text += "\n" + wrap("To finish it, run:") + "\n  " + printable(e.resume);
    return text;
}

}  // namespace cli
