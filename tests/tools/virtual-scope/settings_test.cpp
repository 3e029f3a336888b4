// virtual-scope's command line as the server and its devices are made from
// it: each option lands where it acts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/virtual-scope/settings.h"

namespace {

using namespace std::chrono_literals;

// Makes argv as a C main gets it, for `vscope::readSettings`. `args` is taken by value, so the
// `char*` pointers into its strings stay valid until that call returns.
vscope::Settings read(std::vector<std::string> args) {
    // The program's name goes in argv[0] and is counted in argc: read({"--help"}) passes argc 2.
    args.insert(args.begin(), "virtual-scope");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // A null pointer ends argv (argv[argc]), as for main; it is not counted in argc.
    argv.push_back(nullptr);
    return vscope::readSettings(int(args.size()), argv.data());
}

TEST(VirtualScopeSettings, EachOptionLandsWhereItActs) {
    const vscope::Settings defaults = read({});
    EXPECT_EQ(defaults.mode, vscope::Settings::Mode::serve);
    EXPECT_EQ(defaults.server.port, 3240);
    EXPECT_EQ(defaults.server.listenAddress, "127.0.0.1");
    EXPECT_EQ(defaults.server.idleLimit, 60s);
    EXPECT_EQ(defaults.server.powerCycleAfter, -1);
    EXPECT_EQ(defaults.server.powerOffTime, 1000ms);
    EXPECT_EQ(defaults.count, 1);

    // Each option gets a value unlike its default, so an option that lands nowhere shows as a
    // failed check.
    const vscope::Settings set =
        read({"--port", "0", "--listen", "::1", "--count", "3", "--max-clients", "5", "--idle-limit", "7",
              "--power-cycle-after", "7300", "--power-off-ms", "250", "--trace", "t.txt", "--product", "0x11",
              "--unplug-after", "9", "--refuse-d0", "--latency-us", "40", "--eeprom", "e.bin"});
    EXPECT_EQ(set.server.port, 0);
    EXPECT_EQ(set.server.listenAddress, "::1");
    EXPECT_EQ(set.count, 3);
    EXPECT_EQ(set.server.maxClients, 5u);
    // The plain number 7 is read as seconds, while `--power-off-ms` 250 and `--latency-us` 40
    // carry their units in their names.
    EXPECT_EQ(set.server.idleLimit, 7s);
    EXPECT_EQ(set.server.powerCycleAfter, 7300);
    EXPECT_EQ(set.server.powerOffTime, 250ms);
    EXPECT_EQ(set.server.traceFile, "t.txt");
    // "0x11" is read as hexadecimal: 17, that is 0x0011.
    EXPECT_EQ(set.device.product, 0x0011);
    EXPECT_EQ(set.device.unplugAfter, 9);
    EXPECT_TRUE(set.device.refuseD0);
    EXPECT_EQ(set.device.latency, 40us);
    EXPECT_EQ(set.device.eepromFile, "e.bin");

    // These options only choose the mode; with no options the mode is serve.
    EXPECT_EQ(read({"--help"}).mode, vscope::Settings::Mode::help);
    EXPECT_EQ(read({"--version"}).mode, vscope::Settings::Mode::version);
}

}  // namespace
