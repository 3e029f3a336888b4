#include "simulator/options.h"

#include <charconv>

namespace sim {

bool parseNumber(const std::string& text, long min, long max, long& value) {
    size_t skip = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        skip = 2;
        base = 16;
    }
    long v = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data() + skip, end, v, base);
    if (ec != std::errc() || stop != end || skip == text.size() || v < min || v > max) return false;
    value = v;
    return true;
}

}  // namespace sim
