// The command-line updater: the same image checks, fill and one-byte EEPROM
// writes as the window, with device choice, verify, backup, dry run, read
// out, verify only, a device list, JSON, and updates of several
// oscilloscopes at once.
#pragma once

#include "tools/romwrite-cli/context.h"
#include "tools/romwrite-cli/options.h"

namespace cli {

// Runs the mode the options name in `context`: its exit code.
int run(const Options& options, Context& context);

}  // namespace cli
