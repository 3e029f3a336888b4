// The update against an oscilloscope that goes away: virtual-scope unplugs
// its device at a seeded set of points spread over the open sequence, the
// writes and the verify (always the first and last transfer of each), and
// either side is killed outright at seeded points. Each time romwrite-cli
// must say truthfully how far it came (exit code, the address named), the
// EEPROM file must hold exactly the writes the device acknowledged (from
// the trace), and a re-run with --only-changed must restore the image.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/faults/programs.h"
#include "tests/faults/trace.h"
#include "tests/support/scratch_dir.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

constexpr unsigned SEED = 20261216;

enum class Phase { open, write, verify };

const char* name(Phase p) {
    switch (p) {
    case Phase::open: return "open";
    case Phase::write: return "write";
    case Phase::verify: return "verify";
    }
    return "?";
}

off_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The command a message names, on a line of its own: "  romwrite-cli ...".
std::vector<std::string> namedCommand(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  romwrite-cli ", 0) != 0) continue;
        std::istringstream words(line);
        std::vector<std::string> args;
        for (std::string w; words >> w;) args.push_back(w);
        args.erase(args.begin());
        return args;
    }
    return {};
}

// The last address the trace shows acknowledged by the device; -1 for none.
int lastAcknowledged(const std::vector<Transfer>& trace) {
    int last = -1;
    for (const Transfer& t : trace)
        if (t.isWrite() && t.status == "ok") last = t.value();
    return last;
}

class FaultSweep : public ::testing::Test {
protected:
    void SetUp() override {
        // What the EEPROM held before: seeded bytes, so that every write shows.
        std::mt19937 random(SEED);
        old.resize(EEPROM);
        for (uint8_t& b : old) b = uint8_t(random());
        writeFile(eeprom, old);
        // One clean update shows where each phase begins and ends.
        {
            VirtualScope scope({"--eeprom", eeprom, "--trace", trace, "--latency-us", "0"});
            const Outcome run = romwriteCli({image.path}, {scope.usbip()});
            ASSERT_EQ(run.code, 0) << run.err;
            ASSERT_EQ(scope.stop(), 0);
        }
        reference = readTrace(trace);
        const auto isWrite = [](const Transfer& t) { return t.isWrite(); };
        firstWrite = size_t(std::find_if(reference.begin(), reference.end(), isWrite) - reference.begin());
        lastWrite = reference.size() - 1 -
                    size_t(std::find_if(reference.rbegin(), reference.rend(), isWrite) - reference.rbegin());
        ASSERT_EQ(lastWrite - firstWrite + 1, WRITTEN);
        ASSERT_GT(firstWrite, 0u);
        ASSERT_LT(lastWrite + 1, reference.size());
        ASSERT_TRUE(reference.back().isRead());
        openedAt = size_t(std::find_if(reference.begin(), reference.end(),
                                       [](const Transfer& t) { return !t.in && t.request() == 0xD0; }) -
                          reference.begin());
        ASSERT_LT(openedAt, firstWrite);
    }

    Phase phaseOf(size_t index) const {
        return index < firstWrite ? Phase::open : index <= lastWrite ? Phase::write : Phase::verify;
    }

    // `count` seeded transfer indexes (0-based) in [first, last], with both ends.
    static void pick(std::mt19937& random, size_t first, size_t last, size_t count,
                     std::set<size_t>& into) {
        into.insert(first);
        into.insert(last);
        std::uniform_int_distribution<size_t> any(first, last);
        for (size_t target = into.size() + count - 2; into.size() < target;) into.insert(any(random));
    }

    // The image restored by a re-run that writes only what differs.
    void resumes(const std::string& what) {
        VirtualScope scope({"--eeprom", eeprom, "--latency-us", "0"});
        const Outcome run = romwriteCli({"--only-changed", image.path}, {scope.usbip()});
        EXPECT_EQ(run.code, 0) << what << ": " << run.err;
        EXPECT_EQ(scope.stop(), 0);
        const Bytes now = readFile(eeprom);
        EXPECT_TRUE(std::equal(image.written.begin(), image.written.end(), now.begin()))
            << what << ": the re-run did not restore the image";
        EXPECT_TRUE(std::equal(old.begin() + WRITTEN, old.end(), now.begin() + WRITTEN))
            << what << ": bytes past the written range changed";
    }

    // After an update that did not finish, at the oscilloscope of that
    // server port again: the next run (a dry run) names it from the
    // journal, no further than the device acknowledged (`acknowledged`,
    // from the trace, when the client was killed), and the command that
    // finishes it; that command restores the image, and the run after it
    // names nothing.
    void namedAndFinished(const std::string& what, uint16_t port, std::optional<int> acknowledged) {
        VirtualScope scope({"--port", std::to_string(port), "--eeprom", eeprom, "--latency-us", "0"});
        const std::vector<std::string> env = {scope.usbip(), "XDG_STATE_HOME=" + state};
        const std::string location = "usbip:127.0.0.1:" + std::to_string(port) + "/1-1";
        const Outcome dry = romwriteCli({"--dry-run", image.path}, env);
        EXPECT_EQ(dry.code, 0) << what << ": " << dry.err;
        const std::string said = joined(dry.err);
        const size_t named = said.find("The last update at " + location + " (fw.iic, ");
        EXPECT_NE(named, std::string::npos) << what << ": " << dry.err;
        const size_t how = said.find(") did not finish: ", named);
        EXPECT_NE(how, std::string::npos) << what << ": " << dry.err;
        if (acknowledged && how != std::string::npos) {
            // Killed at work: how far it came, from its progress record; the
            // byte in flight may be written too, but nothing is claimed
            // that was not acknowledged.
            std::smatch address;
            const std::string tail = said.substr(how);
            if (std::regex_search(tail, address, std::regex("stopped after (its last write \\()?0x([0-9A-F]{4})"))) {
                const int a = std::stoi(address[2], nullptr, 16);
                EXPECT_LE(a, *acknowledged) << what << ": " << dry.err;
                // (with requests in flight a few more may be acknowledged
                // than the record has heard of yet)
                EXPECT_GE(a, *acknowledged - 64) << what << ": " << dry.err;
            } else {
                EXPECT_NE(tail.find("before the oscilloscope had acknowledged a byte"), std::string::npos)
                    << what << ": " << dry.err;
                EXPECT_LE(*acknowledged, 64) << what << ": " << dry.err;
            }
        }
        const std::vector<std::string> command = namedCommand(dry.err);
        EXPECT_EQ(command, (std::vector<std::string>{"--device", location, "--only-changed", image.path}))
            << what << ": " << dry.err;
        if (command.empty()) return;
        const Outcome finish = romwriteCli(command, env);
        EXPECT_EQ(finish.code, 0) << what << ": " << finish.err;
        const Bytes now = readFile(eeprom);
        EXPECT_TRUE(std::equal(image.written.begin(), image.written.end(), now.begin()))
            << what << ": the named command did not restore the image";
        EXPECT_TRUE(std::equal(old.begin() + WRITTEN, old.end(), now.begin() + WRITTEN)) << what;
        const Outcome after = romwriteCli({"--dry-run", image.path}, env);
        EXPECT_EQ(after.err.find("The last update"), std::string::npos) << what << ": " << after.err;
        EXPECT_EQ(scope.stop(), 0) << what;
    }

    test::ScratchDir dir;
    const std::string state = (dir / "state").string();  // the journal's
    const std::string eeprom = (dir / "eeprom.bin").string();
    const std::string trace = (dir / "trace.txt").string();
    const SampleImage image{(dir / "fw.iic").string()};
    Bytes old;
    std::vector<Transfer> reference;
    size_t firstWrite = 0, lastWrite = 0;
    size_t openedAt = 0;  // the open's D0
};

TEST_F(FaultSweep, UnplugAtSeededPointsOfEveryPhase) {
    std::mt19937 random(SEED);
    std::set<size_t> points;
    pick(random, 0, firstWrite - 1, 6, points);
    pick(random, firstWrite, lastWrite, 18, points);
    pick(random, lastWrite + 1, reference.size() - 1, 8, points);
    ASSERT_GE(points.size(), 30u);

    size_t passed = 0;
    for (const size_t point : points) {
        const Phase phase = phaseOf(point);
        const std::string what = std::string(name(phase)) + " transfer " + std::to_string(point + 1) +
                                 " of " + std::to_string(reference.size());
        writeFile(eeprom, old);
        Outcome run;
        {
            // The device goes away at this transfer: the ones before it are answered.
            VirtualScope scope({"--eeprom", eeprom, "--trace", trace, "--latency-us", "0",
                                "--unplug-after", std::to_string(point)});
            run = romwriteCli({image.path}, {scope.usbip()});
            EXPECT_EQ(scope.stop(), 0) << what;
        }
        // The open fails up to its D0; the relay pulses after it are not
        // checked, so a device gone there fails the first write instead.
        const bool opened = phase != Phase::open || point > openedAt;
        const int expected = !opened ? 2 : phase == Phase::verify ? 4 : 3;
        EXPECT_EQ(run.code, expected) << what << ": " << run.err;
        if (opened && phase != Phase::verify) {
            const uint16_t address = phase == Phase::write ? reference[point].value() : 0;
            EXPECT_NE(run.err.find(failedWrite(address)), std::string::npos) << what << ": " << run.err;
        }
        if (phase == Phase::verify) {
            char address[8];
            std::snprintf(address, sizeof address, "0x%04X", reference[point].value());
            EXPECT_NE(run.err.find(address), std::string::npos) << what << ": " << run.err;
        }
        const std::vector<Transfer> seen = readTrace(trace);
        EXPECT_EQ(seen.size(), point + 1) << what << ": the trace ends elsewhere";
        EXPECT_EQ(readFile(eeprom), acknowledged(old, seen))
            << what << ": the EEPROM is not what the device acknowledged";
        resumes(what);
        if (!HasFailure()) ++passed;
        if (HasFailure()) break;  // one broken point tells enough
    }
    std::printf("unplug sweep: %zu of %zu points passed (seed %u; %zu open, %zu write, %zu "
                "verify transfers)\n",
                passed, points.size(), SEED, firstWrite, WRITTEN, reference.size() - lastWrite - 1);
}

// Killed with SIGKILL once the trace has reached a seeded transfer.
TEST_F(FaultSweep, KillEitherSideAtSeededPoints) {
    std::mt19937 random(SEED + 1);
    std::uniform_int_distribution<size_t> any(firstWrite, reference.size() - 1);
    ASSERT_EQ(off_t(reference.back().end), fileSize(trace));
    size_t passed = 0, total = 0;
    for (const bool killServer : {false, true}) {
        for (int n = 0; n < 6; ++n, ++total) {
            const size_t point = any(random);
            const std::string what = std::string(killServer ? "server" : "client") +
                                     " killed at transfer " + std::to_string(point + 1);
            writeFile(eeprom, old);
            VirtualScope scope({"--eeprom", eeprom, "--trace", trace, "--latency-us", "0"});
            test::ChildProcess client(ROMWRITE_CLI, {image.path}, only({scope.usbip(), "XDG_STATE_HOME=" + state}));
            const auto limit = std::chrono::steady_clock::now() + 60s;
            while (fileSize(trace) < off_t(reference[point].end) && std::chrono::steady_clock::now() < limit &&
                   !client.waitFor(0ms))
                std::this_thread::sleep_for(200us);
            ASSERT_FALSE(client.waitFor(0ms)) << what << ": the update ended first";
            (killServer ? static_cast<test::ChildProcess&>(scope) : client).signal(SIGKILL);
            const int code = client.wait();
            const std::string err = client.errors();
            if (killServer) {
                EXPECT_EQ(scope.wait(), -SIGKILL);
                EXPECT_TRUE(code == 3 || code == 4) << what << ": exit " << code << ": " << err;
            } else {
                EXPECT_EQ(code, -SIGKILL);
                // the server finishes what was in flight, then frees the device
                for (off_t size = -1; size != fileSize(trace);) {
                    size = fileSize(trace);
                    std::this_thread::sleep_for(100ms);
                }
            }
            const uint16_t port = scope.port();
            const std::vector<Transfer> seen = readTrace(trace);
            const Bytes now = readFile(eeprom);
            const Bytes expected = acknowledged(old, seen);
            if (killServer && now != expected) {
                // Killed after a byte reached the file and before its trace
                // line: that one write may be there too, nothing else.
                size_t differ = 0;
                for (size_t i = 0; i < EEPROM; ++i) differ += now[i] != expected[i];
                EXPECT_LE(differ, 1u) << what;
            } else {
                EXPECT_EQ(now, expected) << what << ": the EEPROM is not what the device acknowledged";
            }
            if (!killServer) {
                EXPECT_EQ(scope.stop(), 0) << what;
            }
            namedAndFinished(what, port, killServer ? std::nullopt : std::optional<int>(lastAcknowledged(seen)));
            if (!HasFailure()) ++passed;
            if (HasFailure()) return;
        }
    }
    std::printf("kill sweep: %zu of %zu kills passed (seed %u)\n", passed, total, SEED + 1);
}

// What asks an update to stop at a seeded point of its writes, and how the
// update ends.
struct Stop {
    const char* what;
    int signal;             // sent to romwrite-cli; 0: its terminal goes away instead
    int code;               // its exit code
    const char* says;       // last on stderr ("": nothing, it has no stderr left)
    bool wholeImage;        // else: the writes acknowledged, then the resume command
};

void PrintTo(const Stop& stop, std::ostream* os) { *os << stop.what; }

class StopAtSeededPoints : public FaultSweep, public ::testing::WithParamInterface<Stop> {};

TEST_P(StopAtSeededPoints, TheWriteAndItsVerifyRunToTheirEndButAfterCtrlC) {
    const Stop& stop = GetParam();
    std::mt19937 random(SEED + 2);
    std::set<size_t> points;
    // (Ctrl-C stops the writes, not the verify: it is sent well before the
    // last ones, further from the end than the requests kept in flight (32)
    // and than what the update gets done while a busy machine delivers it)
    pick(random, firstWrite, stop.wholeImage ? lastWrite : lastWrite - 1024, 3, points);
    for (const size_t point : points) {
        const std::string what = std::string(stop.what) + " at transfer " + std::to_string(point + 1);
        writeFile(eeprom, old);
        VirtualScope scope({"--eeprom", eeprom, "--trace", trace, "--latency-us", "0"});
        Pty terminal;
        test::ChildOptions options = only({scope.usbip(), "XDG_STATE_HOME=" + state});
        if (stop.signal == 0) options.beforeExec = terminal.asTerminal();
        test::ChildProcess client(ROMWRITE_CLI, {image.path}, options);
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (fileSize(trace) < off_t(reference[point].end) && std::chrono::steady_clock::now() < limit &&
               !client.waitFor(0ms)) {
            terminal.drain();
            std::this_thread::sleep_for(200us);
        }
        ASSERT_FALSE(client.waitFor(0ms)) << what << ": the update ended first";
        if (stop.signal != 0)
            client.signal(stop.signal);
        else
            terminal.hangUp();
        const std::string out = client.output();
        const std::string err = client.errors();
        EXPECT_EQ(client.wait(), stop.code) << what << ": " << err;
        EXPECT_EQ(scope.stop(), 0) << what;
        const std::vector<Transfer> seen = readTrace(trace);
        const Bytes now = readFile(eeprom);
        EXPECT_TRUE(std::equal(old.begin() + WRITTEN, old.end(), now.begin() + WRITTEN)) << what;
        if (stop.wholeImage) {
            EXPECT_TRUE(std::equal(image.written.begin(), image.written.end(), now.begin()))
                << what << ": the image was not written to its end";
            EXPECT_EQ(seen.size(), reference.size()) << what << ": the verify did not run to its end";
            if (stop.signal != 0) {
                EXPECT_NE(out.find("Verified addresses 1 to 7167: identical to the image."), std::string::npos)
                    << what << ": " << out;
                ASSERT_FALSE(err.empty()) << what;
                EXPECT_EQ(joined(err.substr(0, err.size() - 1)), stop.says) << what;
            }
        } else {
            EXPECT_EQ(now, acknowledged(old, seen)) << what;
            EXPECT_NE(err.find("Interrupted after "), std::string::npos) << what << ": " << err;
            EXPECT_EQ(namedCommand(err), (std::vector<std::string>{"--device", "usbip:127.0.0.1:" +
                                          std::to_string(scope.port()) + "/1-1", "--only-changed", image.path}))
                << what << ": " << err;
            resumes(what);
        }
        if (HasFailure()) return;  // one broken point tells enough
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopAtSeededPoints,
    ::testing::Values(
        Stop{"SIGTERM", SIGTERM, 0,
             "Stopped by SIGTERM, which came while the EEPROM was being written: the write and its verify ran "
             "to their end first.",
             true},
        Stop{"SIGHUP", SIGHUP, 0,
             "Stopped by SIGHUP (the terminal hung up), which came while the EEPROM was being written: the "
             "write and its verify ran to their end first.",
             true},
        // its controlling terminal hung up: SIGHUP, then every message fails with EIO
        Stop{"terminal_gone", 0, 0, "", true},
        // the user's own stop: after the byte in flight, with the command that finishes it
        Stop{"SIGINT", SIGINT, 130, "", false}),
    [](const auto& info) { return std::string(info.param.what); });

// `romwrite-cli IMAGE | head -3`: the reader goes after three lines, every
// line after them fails with EPIPE, and the update goes on to its verified
// end with the exit code that says so.
TEST_F(FaultSweep, APipeThatClosesStopsNothing) {
    VirtualScope scope({"--eeprom", eeprom, "--trace", trace, "--latency-us", "0"});
    test::ChildProcess shell("/bin/bash",
                             {"-c", "\"$0\" \"$1\" | head -3; echo \"exit ${PIPESTATUS[0]}\" >&2", ROMWRITE_CLI,
                              image.path},
                             only({scope.usbip(), "XDG_STATE_HOME=" + state}));
    const std::string out = shell.output();
    const std::string err = shell.errors();
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_EQ(err, "exit 0\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_EQ(scope.stop(), 0);
    EXPECT_TRUE(std::equal(image.written.begin(), image.written.end(), readFile(eeprom).begin()));
    EXPECT_EQ(readTrace(trace).size(), reference.size()) << "the verify did not run to its end";
}

}  // namespace
}  // namespace faults
