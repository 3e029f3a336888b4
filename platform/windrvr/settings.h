// The values of the settings the programs read from their environment.
#pragma once

#include <optional>
#include <string>

namespace windrvr {

// on, true, yes, 1 / off, false, no, 0, in any case; nullopt otherwise.
std::optional<bool> switchValue(std::string value);

// A decimal number from `low` to `high`; nullopt otherwise.
std::optional<unsigned> numberFrom(const std::string& text, unsigned low, unsigned high);

}  // namespace windrvr
