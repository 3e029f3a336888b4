// --repeat: one oscilloscope after another, each run as the first, then the
// wait for it to leave and for the next; Ctrl-C between them ends with a
// tally.
#pragma once

#include "tools/romwrite-cli/context.h"
#include "tools/romwrite-cli/options.h"

namespace cli {

int repeat(const Options& options, Context& context);

}  // namespace cli
