// --all: every oscilloscope found, each run by a child process of its own
// (romwrite-cli --device LOCATION --json-lines ..., children.h), at most
// --jobs at a time. The parent draws its board from the children's event
// lines and ends with a table of their results.
#pragma once

#include <string>

#include "tools/romwrite-cli/context.h"
#include "tools/romwrite-cli/options.h"

namespace cli {

int runAll(const Options& options, Context& context);

// A location as it may stand in a file name: "usbip:127.0.0.1:3240/1-1"
// becomes "usbip_127.0.0.1_3240_1-1".
std::string fileNameSafe(const std::string& location);

}  // namespace cli
