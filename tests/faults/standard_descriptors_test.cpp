// romwrite-cli started with stdin, stdout or stderr closed (`>&-`, `2>&-`,
// `<&-`): the number of a closed one must not go to the EEPROM file, the
// USB/IP socket or the journal opened later, which would then get the
// program's messages; and the exit code tells the truth. An update of the
// simulated oscilloscope, of virtual-scope, and --all with its children,
// each the first run after one that never ended (a warning on stderr) and
// with a USB/IP server that cannot be reached (a notice there too).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/faults/programs.h"
#include "tests/faults/trace.h"
#include "tests/support/scratch_dir.h"

namespace faults {
namespace {

struct Closed {
    const char* what;
    std::vector<int> descriptors;  // closed as the program starts
    enum Where { simulated, virtualScope, all } where;
    int unplugAfter;  // virtual-scope unplugs after that many transfers; 0: never
    int code;
};

void PrintTo(const Closed& c, std::ostream* os) { *os << c.what; }

class ClosedDescriptors : public ::testing::TestWithParam<Closed> {
protected:
    // What an EEPROM file held before: every byte the update does not write shows.
    Bytes before(size_t seed) const {
        Bytes bytes(EEPROM);
        for (size_t i = 0; i < EEPROM; ++i) bytes[i] = uint8_t(i * 31 + seed);
        return bytes;
    }

    test::ScratchDir dir;
    const SampleImage image{(dir / "fw.iic").string()};
    const std::string state = (dir / "state").string();
};

TEST_P(ClosedDescriptors, NoMessageReachesAFileOrSocketAndTheExitCodeTellsTheTruth) {
    const Closed& c = GetParam();
    std::vector<std::string> eeproms, traces;
    std::vector<std::unique_ptr<VirtualScope>> scopes;
    // A server that cannot be reached: stderr hears of it.
    std::string servers = "127.0.0.1:1";
    const size_t count = c.where == Closed::all ? 2 : 1;
    for (size_t n = 0; n < count; ++n) {
        eeproms.push_back((dir / ("eeprom" + std::to_string(n) + ".bin")).string());
        traces.push_back((dir / ("trace" + std::to_string(n) + ".txt")).string());
        if (c.where == Closed::simulated) continue;
        writeFile(eeproms[n], before(n));
        std::vector<std::string> options = {"--eeprom", eeproms[n], "--trace", traces[n], "--latency-us", "0"};
        if (c.unplugAfter) options.insert(options.end(), {"--unplug-after", std::to_string(c.unplugAfter)});
        scopes.push_back(std::make_unique<VirtualScope>(options));
        servers += ",127.0.0.1:" + std::to_string(scopes.back()->port());
    }
    // Each oscilloscope's last update never ended.
    std::filesystem::create_directories(state + "/romwrite");
    std::vector<std::string> locations;
    {
        std::ofstream journal(state + "/romwrite/journal.jsonl");
        for (size_t n = 0; n < count; ++n) {
            locations.push_back(c.where == Closed::simulated
                                    ? std::string("sim:1")
                                    : "usbip:127.0.0.1:" + std::to_string(scopes[n]->port()) + "/1-1");
            journal << "{\"journal\": 1, \"event\": \"start\", \"id\": \"killed-" << n
                    << "\", \"time\": \"2026-12-17T10:02:00+00:00\", \"location\": \"" << locations[n]
                    << "\", \"image\": \"/old.iic\", \"to_write\": 7168, \"resume\": \"romwrite-cli\"}\n";
        }
    }
    std::vector<std::string> settings = {"XDG_STATE_HOME=" + state, "ROMWRITE_USBIP=" + servers};
    if (c.where == Closed::simulated) settings.push_back("ROMWRITE_SIMULATE=" + eeproms[0]);
    test::ChildOptions options = only(settings);
    options.beforeExec = [descriptors = c.descriptors] {
        for (const int fd : descriptors) ::close(fd);
    };
    std::vector<std::string> args = {image.path};
    if (c.where == Closed::all) args.insert(args.begin(), "--all");
    test::ChildProcess program(ROMWRITE_CLI, args, options);
    std::string err = program.errors();
    EXPECT_EQ(program.wait(), c.code) << err;
    std::replace(err.begin(), err.end(), '\n', ' ');  // (messages are wrapped to 80 columns)
    if (std::find(c.descriptors.begin(), c.descriptors.end(), 2) == c.descriptors.end()) {
        for (const std::string& location : locations)
            EXPECT_NE(err.find("The last update at " + location + " (old.iic, 2026-12-17 10:02) did not"),
                      std::string::npos)
                << err;
    }

    for (size_t n = 0; n < count; ++n) {
        if (!scopes.empty()) {
            EXPECT_EQ(scopes[n]->stop(), 0) << scopes[n]->errors();
        }
        const Bytes now = readFile(eeproms[n]);
        // A new file of the simulated one is 0xFF where it was never written.
        Bytes expected = c.where == Closed::simulated ? Bytes(EEPROM, 0xFF) : before(n);
        if (c.unplugAfter)
            expected = acknowledged(expected, readTrace(traces[n]));
        else
            std::copy(image.written.begin(), image.written.end(), expected.begin());
        EXPECT_EQ(now, expected) << "EEPROM " << n;
    }
    // The journal holds its own lines and nothing else.
    std::ifstream journal(state + "/romwrite/journal.jsonl");
    size_t lines = 0;
    for (std::string line; std::getline(journal, line); ++lines) {
        EXPECT_EQ(line.rfind("{\"journal\": 1, ", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
    }
    EXPECT_EQ(lines, 3 * count) << "the one that never ended, then this one's start and end";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedDescriptors,
    ::testing::Values(Closed{"simulated_stdout", {1}, Closed::simulated, 0, 0},
                      Closed{"simulated_stderr", {2}, Closed::simulated, 0, 0},
                      Closed{"simulated_stdin", {0}, Closed::simulated, 0, 0},
                      Closed{"simulated_all_three", {0, 1, 2}, Closed::simulated, 0, 0},
                      Closed{"usbip_stdout", {1}, Closed::virtualScope, 0, 0},
                      Closed{"usbip_stderr", {2}, Closed::virtualScope, 0, 0},
                      Closed{"usbip_all_three", {0, 1, 2}, Closed::virtualScope, 0, 0},
                      // a failure is no success for want of a stream to say it on
                      Closed{"usbip_unplugged_stdout_and_stderr", {1, 2}, Closed::virtualScope, 2014, 3},
                      Closed{"all_stdout", {1}, Closed::all, 0, 0},
                      Closed{"all_stderr", {2}, Closed::all, 0, 0},
                      Closed{"all_stdin", {0}, Closed::all, 0, 0}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace faults
