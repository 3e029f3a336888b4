// romwrite-cli --all and its children around their writes: the parent asked
// to stop, its terminal gone or the parent killed outright mid-write, each
// child that is writing finishes its write and its verify; and children
// that write the journal at the same time, at its bound, keep every line
// whole and lose none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/faults/programs.h"
#include "tests/faults/trace.h"
#include "tests/support/scratch_dir.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

off_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The journal's end lines of verified updates at `location`.
size_t verifiedAt(const std::vector<std::string>& journal, const std::string& location) {
    size_t n = 0;
    for (const std::string& line : journal)
        n += line.find("\"event\": \"end\"") != std::string::npos &&
             line.find("\"location\": \"" + location + "\"") != std::string::npos &&
             line.find("\"result\": \"done\", \"verified\": true") != std::string::npos;
    return n;
}

struct ParentStop {
    const char* what;
    int signal;  // sent to the parent; 0: its terminal goes away instead
    std::vector<std::string> options;
    int code;            // the parent's exit code
    const char* says;    // last on its stderr ("": nothing)
    size_t written;      // the oscilloscopes written and verified; the others untouched
};

void PrintTo(const ParentStop& s, std::ostream* os) { *os << s.what; }

class AllStopped : public ::testing::TestWithParam<ParentStop> {
protected:
    Bytes before(size_t n) const {
        Bytes bytes(EEPROM);
        for (size_t i = 0; i < EEPROM; ++i) bytes[i] = uint8_t(i * 7 + n * 13 + 1);
        return bytes;
    }

    test::ScratchDir dir;
    const SampleImage image{(dir / "fw.iic").string()};
    const std::string state = (dir / "state").string();
};

TEST_P(AllStopped, EveryChildWritingFinishesItsWriteAndVerify) {
    const ParentStop& stop = GetParam();
    std::vector<std::unique_ptr<VirtualScope>> scopes;
    std::vector<std::string> eeproms, traces, locations;
    std::string servers;
    for (size_t n = 0; n < 2; ++n) {
        eeproms.push_back((dir / ("eeprom" + std::to_string(n) + ".bin")).string());
        traces.push_back((dir / ("trace" + std::to_string(n) + ".txt")).string());
        writeFile(eeproms[n], before(n));
        // writes that last a few seconds: the stop comes in their midst
        scopes.push_back(std::make_unique<VirtualScope>(
            std::vector<std::string>{"--eeprom", eeproms[n], "--trace", traces[n], "--latency-us", "150"}));
        locations.push_back("usbip:127.0.0.1:" + std::to_string(scopes[n]->port()) + "/1-1");
        servers += (n ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(scopes[n]->port());
    }
    Pty terminal;
    test::ChildOptions options = only({"ROMWRITE_USBIP=" + servers, "XDG_STATE_HOME=" + state});
    if (stop.signal == 0) options.beforeExec = terminal.asTerminal();
    std::vector<std::string> args = {"--all"};
    args.insert(args.end(), stop.options.begin(), stop.options.end());
    args.push_back(image.path);
    test::ChildProcess parent(ROMWRITE_CLI, args, options);
    // Stopped once the oscilloscopes being written are some 500 bytes in.
    const auto writing = [&] {
        for (size_t n = 0; n < stop.written; ++n)
            if (fileSize(traces[n]) < 30000) return false;
        return true;
    };
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!writing() && std::chrono::steady_clock::now() < limit && !parent.waitFor(0ms)) {
        terminal.drain();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(parent.waitFor(0ms)) << stop.what << ": the run ended first: " << parent.errors();
    ASSERT_LT(fileSize(traces[0]), 300000) << "the writes ended first";
    if (stop.signal != 0)
        parent.signal(stop.signal);
    else
        terminal.hangUp();
    const std::string out = parent.output();
    const std::string err = parent.errors();
    EXPECT_EQ(parent.wait(), stop.code) << err;
    // A parent killed outright says nothing; its children go on all the same.
    const std::string journal = state + "/romwrite/journal.jsonl";
    for (size_t n = 0; n < stop.written; ++n) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (verifiedAt(fileLines(journal), locations[n]) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(verifiedAt(fileLines(journal), locations[n]), 1u) << locations[n] << ": " << err;
    }
    for (size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(scopes[n]->stop(), 0);
        Bytes expected = before(n);
        if (n < stop.written) std::copy(image.written.begin(), image.written.end(), expected.begin());
        EXPECT_EQ(readFile(eeproms[n]), expected) << locations[n];
    }
    if (std::string(stop.says).empty()) return;
    std::string said = err;
    std::replace(said.begin(), said.end(), '\n', ' ');
    EXPECT_NE(said.find(stop.says), std::string::npos) << err;
    // and the table says it
    for (size_t n = 0; n < stop.written; ++n) {
        bool row = false;
        std::istringstream table(out);
        for (std::string line; std::getline(table, line);)
            row = row || (line.rfind(locations[n] + "  verified ", 0) == 0 &&
                          line.size() > 9 && line.compare(line.size() - 9, 9, "7168  yes") == 0);
        EXPECT_TRUE(row) << locations[n] << ": " << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllStopped,
    ::testing::Values(
        ParentStop{"SIGTERM", SIGTERM, {}, 0,
                   "Stopped by SIGTERM: the oscilloscopes being written were finished first.", 2},
        ParentStop{"SIGHUP", SIGHUP, {}, 0,
                   "Stopped by SIGHUP (the terminal hung up): the oscilloscopes being written were finished first.",
                   2},
        // the terminal of the parent and of its children hangs up
        ParentStop{"terminal_gone", 0, {}, 0, "", 2},
        ParentStop{"parent_killed", SIGKILL, {}, -SIGKILL, "", 2},
        // one at a time: the one waiting its turn is not started
        ParentStop{"SIGTERM_one_at_a_time", SIGTERM, {"--jobs", "1"}, 130,
                   "Stopped by SIGTERM: the oscilloscopes being written were finished first; 1 waiting its turn "
                   "was not started.",
                   1}),
    [](const auto& info) { return std::string(info.param.what); });

// Children writing the journal at the same time while it is at its bound:
// every line whole, each child's start and end there, and the oldest
// updates gone, as many as came.
TEST(AllJournal, ChildrenAtTheSameTimeKeepEveryLineWholeAtItsBound) {
    test::ScratchDir dir;
    const SampleImage image((dir / "fw.iic").string());
    const std::string state = (dir / "state").string();
    std::filesystem::create_directories(state + "/romwrite");
    const std::string journal = state + "/romwrite/journal.jsonl";
    {
        std::ofstream old(journal);
        for (int i = 0; i < 1000; ++i)
            old << "{\"journal\": 1, \"event\": \"start\", \"id\": \"old-" << i
                << "\", \"location\": \"sim:9\"}\n{\"journal\": 1, \"event\": \"end\", \"id\": \"old-" << i
                << "\", \"location\": \"sim:9\", \"result\": \"done\"}\n";
    }
    constexpr int COUNT = 6;
    VirtualScope scope({"--count", std::to_string(COUNT), "--latency-us", "0"});
    const Outcome run = romwriteCli({"--all", image.path}, {scope.usbip(), "XDG_STATE_HOME=" + state});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(scope.stop(), 0);
    const std::vector<std::string> lines = fileLines(journal);
    size_t starts = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("{\"journal\": 1, \"event\": \"", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
        starts += line.find("\"event\": \"start\"") != std::string::npos;
    }
    EXPECT_EQ(starts, 1000u);
    EXPECT_EQ(lines.size(), 2000u);
    for (int n = 1; n <= COUNT; ++n) {
        const std::string location = "usbip:127.0.0.1:" + std::to_string(scope.port()) + "/1-" + std::to_string(n);
        EXPECT_EQ(verifiedAt(lines, location), 1u) << location;
    }
    for (int i = 0; i < COUNT; ++i)
        for (const std::string& line : lines)
            ASSERT_EQ(line.find("\"old-" + std::to_string(i) + "\""), std::string::npos) << line;
    EXPECT_NE(lines.front().find("\"old-" + std::to_string(COUNT) + "\""), std::string::npos) << lines.front();
}

}  // namespace
}  // namespace faults
