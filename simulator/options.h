// What the programs that simulate a device (virtual-scope, scope-gadget,
// make-sample-image) share of their command lines.
#pragma once

#include <string>

namespace sim {

// A number as an option takes it, decimal or 0x hex, within [min, max];
// false for anything else.
bool parseNumber(const std::string& text, long min, long max, long& value);

}  // namespace sim
