/*
 * Parses the settings' text values: switches by a case-insensitive match against fixed words,
 * numbers with std::from_chars within a range.
 */
#include "platform/windrvr/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace windrvr {

std::optional<bool> switchValue(std::string value) {
    // Each char goes through unsigned char, so bytes above 127 do not reach tolower as negative
    // values.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* on : {"on", "true", "yes", "1"})
        if (value == on) return true;
    for (const char* off : {"off", "false", "no", "0"})
        if (value == off) return false;
    return std::nullopt;
}

std::optional<unsigned> numberFrom(const std::string& text, unsigned low, unsigned high) {
    unsigned n = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    // The whole text must be digits: "12x", "", " 5" and "+5" fail, as does a value too large for
    // unsigned.
    if (ec != std::errc() || stop != end || n < low || n > high) return std::nullopt;
    return n;
}

}  // namespace windrvr
