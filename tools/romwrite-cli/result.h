// What one run on one oscilloscope came to: one record of the outcome,
// rendered for people or as JSON with the options it ran with, so that
// each outcome is worded once (outcomeText). The exit code follows from the
// outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/windrvr/windrvr.h"
#include "tools/common/journal.h"
#include "tools/common/json.h"
#include "tools/romwrite-cli/options.h"
#include "tools/romwrite-cli/output.h"

namespace cli {

enum class Outcome {
    done,
    imageRefused,      // `reason`
    fileExists,        // the backup or read file
    fileNotSaved,      // `reason`: the system's words
    noDevice,
    severalDevices,    // `found`
    noDeviceAt,        // the location asked for, `found`
    tooManyDevices,    // for --all, `found`
    openFailed,
    readFailed,        // before writing, or for --read: `address`, `reason`
    writeFailed,       // `address`
    interrupted,       // `address`: the next write
    verifyReadFailed,  // `address`, `reason`
    verifyMismatch,    // `difference`
    notStarted,        // --all: a child that could not be started (`reason`)
    skipped,           // --all: interrupted before its turn came
    stoppedWaiting,    // interrupted while waiting for an oscilloscope
    notConfirmed,      // --confirm: not power-cycled, not back, or silent (`reason`)
    unreachable,       // --confirm: back under identifiers this tool does not look for (`back`)
    endedAbnormally,   // --all: a child that gave no result (`reason`)
};

// As JSON's "outcome" gives it: "done", "write-failed", ...
const char* outcomeName(Outcome outcome);
std::optional<Outcome> outcomeNamed(const std::string& name);
int exitCodeOf(Outcome outcome);
// Whether the EEPROM may now hold part of the image: the oscilloscope must
// stay powered, and the resume command finishes the update.
bool needsFinishing(Outcome outcome);

struct Difference {
    int32_t count = 0;    // addresses 1 to 7167 that differ
    int32_t address = -1; // the first of them
    uint8_t device = 0, image = 0;
};

struct Result {
    std::optional<windrvr::ScannedDevice> device;
    std::string location;  // asked for with --device
    Outcome outcome = Outcome::done;
    std::string reason;
    bool forceable = false;  // refused for its header only: --force writes it
    int32_t address = -1;
    int32_t written = 0, toWrite = 0;
    // After a failed write: the later writes already in flight that the
    // oscilloscope took, and those of unknown fate.
    int32_t acknowledgedAfter = 0, unknownAfter = 0;
    std::optional<bool> verified;
    std::optional<Difference> difference;
    bool firstBytesOnly = false;  // the image holds data past the written range
    std::string file;             // the backup, or the --read file
    bool saved = false;
    std::vector<windrvr::ScannedDevice> found;
    int waited = 0;      // the seconds a --wait ran out after
    std::string resume;  // the command that finishes the update, when needsFinishing
    // --confirm: "answers" or "skipped" once done, and the device that came back
    std::string confirmed;
    std::optional<windrvr::ScannedDevice> back;
    std::string stoppedBy;      // the signal that stopped the program: "SIGTERM", ...
    Json unfinishedBefore;      // the last update at the location, when it did not finish

    int exitCode() const { return exitCodeOf(outcome); }
};

// The outcome in words, as JSON's "error" gives it and as the messages say
// it; empty when done.
std::string outcomeText(const Result& result);

// The closing lines for people: done on the human stream, failures on
// stderr.
void renderText(const Result& result, const Options& options, Output& out);
// The --json document, and --json-lines' result event.
Json toJson(const Result& result, const Options& options);

// "Verified addresses 1 to 7167: identical to the image." and what it
// leaves out.
void sayVerified(Output& out, const Result& result);

// "Saved the EEPROM's 8192 bytes to FILE." and what address 0 holds there,
// for --backup and --read alike.
void saySaved(Output& out, const std::string& file);

// A result in a word, as --all's table gives it: "verified", "write failed", ...
std::string resultWord(const Json& result, const Options& options);
// "Oscilloscope 3: usb:1-4: verified": one of --repeat's, by its JSON.
std::string oneOfMany(size_t n, const std::string& where, const Json& result, const Options& options);
// "3 oscilloscopes: 2 verified, 1 not.": the tally of --repeat's results.
std::string tally(const std::vector<Json>& results, const Options& options);

// The device as JSON gives it.
Json deviceJson(const windrvr::ScannedDevice& device);
// One line per oscilloscope, as --list prints them: identifiers, location
// (in one column) and description.
std::vector<std::string> listLines(const std::vector<windrvr::ScannedDevice>& devices);

// "The last update at usb:1-4 (firmware.iic, 2026-12-17 10:02) did not
// finish: it stopped after 0x0DEB." and the command that finishes it.
std::string unfinishedText(const JournalEntry& entry);

// `text` broken at spaces into lines of at most `width` columns (a word
// longer than that stands alone).
std::string wrap(const std::string& text, size_t width = 79);

}  // namespace cli
