// What the programs that simulate a device (virtual-scope, scope-gadget,
// make-sample-image) share of their command lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sim {

// A number as an option takes it, decimal or 0x hex, within [min, max];
// false for anything else.
bool parseNumber(const std::string& text, long min, long max, long& value);

// The exit code of a command line that cannot be used, as romwrite-cli's
// (EX_USAGE).
constexpr int EXIT_USAGE = 64;

// A command line read one option at a time. A mistake ends the program:
// the problem and the usage text on stderr, exit EXIT_USAGE.
class OptionReader {
public:
    OptionReader(const char* program, const char* usage, int argc, char** argv)
        : d_program(program), d_usage(usage), d_argc(argc), d_argv(argv) {}

    // Moves to the next option; false after the last.
    bool next();
    const std::string& option() const { return d_option; }
    // The option's value (the next argument).
    const char* value();
    // The value as a number within [min, max].
    long number(long min, long max);
    [[noreturn]] void fail(const std::string& problem) const;

private:
    const char* d_program;
    const char* d_usage;
    int d_argc;
    char** d_argv;
    int d_at = 0;
    std::string d_option;
};

// The device's options, the same in every program that serves the model.
struct DeviceOptions {
    uint16_t product = 0x0001;
    std::string eepromFile;
    long unplugAfter = -1;  // transfers before the device goes (-1: never)
    bool refuseD0 = false;
    std::chrono::microseconds latency{0};
    std::string traceFile;
    // Transfers after each start before the device power-cycles (-1: never
    // by itself), and how long it is off then.
    long powerCycleAfter = -1;
    std::chrono::milliseconds powerOffTime{1000};
};

// Takes the reader's option if it is one of the device's (--product,
// --eeprom, --unplug-after, --refuse-d0, --latency-us, --trace,
// --power-cycle-after, --power-off-ms); false for any other.
bool readDeviceOption(OptionReader& reader, DeviceOptions& options);

}  // namespace sim
