/*
 * Reads a command line one option at a time. OptionReader walks argv from index 1, and value() and
 * number() consume the argument after the current option. Any mistake prints the usage and exits
 * with EXIT_USAGE. readDeviceOption maps the shared device options onto DeviceOptions and returns
 * false for any other, so the caller can test its own.
 */
#include "simulator/options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace sim {

bool parseNumber(const std::string& text, long min, long max, long& value) {
    size_t skip = 0;
    int base = 10;
    // Only a 0x prefix with at least one character after it selects base 16; "0x" alone is read as
    // decimal, stops at the x and is refused.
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

bool OptionReader::next() {
    // d_at starts at 0, so argv[0], the program name, is never read as an option.
    if (++d_at >= d_argc) return false;
    d_option = d_argv[d_at];
    return true;
}

const char* OptionReader::value() {
    if (d_at + 1 >= d_argc) fail(d_option + " needs a value");
    // Advancing d_at here makes the following next() skip the value instead of reading it as an
    // option.
    return d_argv[++d_at];
}

long OptionReader::number(long min, long max) {
    const std::string option = d_option;
    const char* text = value();
    long v = 0;
    if (!parseNumber(text, min, max, v)) fail("bad value for " + option + ": " + text);
    return v;
}

void OptionReader::fail(const std::string& problem) const {
    std::fprintf(stderr, "%s: %s\n%s", d_program, problem.c_str(), d_usage);
    std::exit(EXIT_USAGE);
}

bool readDeviceOption(OptionReader& reader, DeviceOptions& options) {
    const std::string& a = reader.option();
    if (a == "--product") options.product = uint16_t(reader.number(0, 0xFFFF));
    else if (a == "--eeprom") options.eepromFile = reader.value();
    else if (a == "--unplug-after") options.unplugAfter = reader.number(0, 1L << 40);
    else if (a == "--refuse-d0") options.refuseD0 = true;
    else if (a == "--latency-us") options.latency = std::chrono::microseconds(reader.number(0, 60'000'000));
    else if (a == "--trace") options.traceFile = reader.value();
    else if (a == "--power-cycle-after") options.powerCycleAfter = reader.number(1, 1L << 40);
    else if (a == "--power-off-ms") options.powerOffTime = std::chrono::milliseconds(reader.number(0, 600'000));
    else return false;
    return true;
}

}  // namespace sim
