// romwrite-cli's modes, one row each: what it takes (an image, the
// oscilloscopes) and the function that runs it. The parser (options.cpp)
// reads what a mode takes here; run() (run.cpp) brings up what it needs and
// calls its function.
#pragma once

#include <cstddef>
#include <iterator>

#include "tools/romwrite-cli/options.h"

namespace cli {

class Context;
class OneDevice;
enum class Outcome;

// What a mode meets of the oscilloscopes.
enum class Devices {
    none,    // nothing: no driver is brought up
    listed,  // the list of them
    // One at a time, opened: the one chosen (--device, or the only one
    // there is); with --all each in a child process of its own, with
    // --repeat one after another.
    one,
};

struct ModeRow {
    Mode mode;
    const char* name;  // as JSON's "mode" gives it
    bool image = false;  // takes IMAGE
    // Writes the image or says what writing it would change: an image
    // whose header would lose the oscilloscope is refused unless forced,
    // and the notes on its header are said.
    bool writing = false;
    Devices devices = Devices::none;
    // Devices::one: the word it names the oscilloscope with ("Updating
    // 0da8:0001 at usb:1-4"), and what it does once the oscilloscope is
    // open (its EEPROM read first where the mode needs it, and saved with
    // --backup or --read).
    const char* verb = nullptr;
    Outcome (*onDevice)(OneDevice&) = nullptr;
    // The others: the whole run.
    int (*run)(const Options&, Context&) = nullptr;
};

// The modes' functions, one file per family.
Outcome update(OneDevice&);      // one_device.cpp
Outcome dryRun(OneDevice&);      // one_device.cpp
Outcome readOut(OneDevice&);     // one_device.cpp
Outcome verifyOnly(OneDevice&);  // one_device.cpp
int describe(const Options&, Context&);  // info.cpp
int list(const Options&, Context&);      // list.cpp
int history(const Options&, Context&);   // history.cpp
int help(const Options&, Context&);      // run.cpp
int version(const Options&, Context&);   // run.cpp

// In the order of Mode.
inline constexpr ModeRow MODES[] = {
    {.mode = Mode::update, .name = "update", .image = true, .writing = true, .devices = Devices::one,
     .verb = "Updating", .onDevice = update},
    {.mode = Mode::dryRun, .name = "dry-run", .image = true, .writing = true, .devices = Devices::one,
     .verb = "Checking", .onDevice = dryRun},
    {.mode = Mode::read, .name = "read", .devices = Devices::one, .verb = "Reading", .onDevice = readOut},
    {.mode = Mode::verifyOnly, .name = "verify-only", .image = true, .devices = Devices::one,
     .verb = "Verifying", .onDevice = verifyOnly},
    {.mode = Mode::info, .name = "info", .image = true, .run = describe},
    {.mode = Mode::list, .name = "list", .devices = Devices::listed, .run = list},
    {.mode = Mode::history, .name = "history", .run = history},
    {.mode = Mode::help, .name = "help", .run = help},
    {.mode = Mode::version, .name = "version", .run = version},
};

constexpr const ModeRow& modeRow(Mode mode) { return MODES[static_cast<size_t>(mode)]; }

constexpr bool inOrder() {
    for (size_t i = 0; i < std::size(MODES); ++i)
        if (static_cast<size_t>(MODES[i].mode) != i) return false;
    return true;
}
static_assert(inOrder(), "MODES is in the order of Mode");

// The modes whose row says `take` of the oscilloscopes.
constexpr Modes modesMeeting(Devices take) {
    Modes modes = 0;
    for (const ModeRow& row : MODES)
        if (row.devices == take) modes |= bit(row.mode);
    return modes;
}

}  // namespace cli
