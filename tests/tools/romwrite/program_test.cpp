// The real romwrite program, started as a user starts it, on the offscreen
// platform against a simulated oscilloscope whose EEPROM is a file, with a
// scripted user loaded into it (scripted_user.cpp): what its start-up does
// around the window, seen in the EEPROM file, in the exit and in what the
// user saw.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <gtest/gtest.h>

#include "simulator/replay.h"
#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tools/common/firmware_image.h"

namespace {

constexpr size_t EEPROM_SIZE = 8192;
const char REMINDER_BOX[] =
    "box|romwrite|Please check if you performed tq.exe/tz.exe before.\\nIf you use Tarvic 7A or if "
    "you upgraded firmware before, you don't have to do tq/tz.";

struct Outcome {
    int exit = 0;  // -signal when a signal ended it
    std::vector<uint8_t> eeprom;
    std::vector<std::string> seen;  // the scripted user's log
    std::string errors;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        std::string bytes(6000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 5);
        bytes[0] = static_cast<char>(IMAGE_FIRST_BYTE);
        d_image = d_dir.write("fw.iic", bytes);
        d_written.assign(bytes.begin(), bytes.end());
        d_written.resize(IMAGE_WRITTEN_SIZE, IMAGE_FILL);
        d_eeprom = (d_dir / "eeprom.bin").string();
    }

    // An EEPROM file of zeros, so that unwritten addresses show.
    void zeroEeprom() { d_dir.write("eeprom.bin", std::string(EEPROM_SIZE, '\0')); }

    Outcome run(const std::string& signal = "", std::function<void()> inChild = {}) {
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        // the scripted user is loaded ahead of the sanitizer's run time
        asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
        const std::string log = (d_dir / "user.log").string();
        test::ChildOptions options;
        options.env = {"QT_QPA_PLATFORM=offscreen",
                       "ROMWRITE_SIMULATE=" + d_eeprom,
                       "ROMWRITE_LIBUSB=off",
                       "XDG_RUNTIME_DIR=" + d_dir.path().string(),
                       "LD_PRELOAD=" SCRIPTED_USER,
                       "SCRIPTED_USER_IMAGE=" + d_image,
                       "SCRIPTED_USER_LOG=" + log,
                       "SCRIPTED_USER_SIGNAL=" + signal,
                       "ASAN_OPTIONS=" + asan};
        options.env.insert(options.env.end(), d_env.begin(), d_env.end());
        options.unset = {"ROMWRITE_USBIP", "DISPLAY", "WAYLAND_DISPLAY"};
        options.beforeExec = std::move(inChild);
        test::ChildProcess program(ROMWRITE, {}, options);
        Outcome o;
        const std::optional<int> exit = program.waitFor(std::chrono::seconds(60));
        EXPECT_TRUE(exit.has_value()) << "still running after a minute";
        o.exit = exit.value_or(0);
        o.errors = program.errors();
        o.eeprom = test::readFile(d_eeprom);
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) o.seen.push_back(line);
        return o;
    }

    std::vector<std::string> boxes(const Outcome& o) const {
        std::vector<std::string> out;
        for (const std::string& line : o.seen)
            if (line.rfind("box|", 0) == 0) out.push_back(line);
        return out;
    }

    test::ScratchDir d_dir;
    std::string d_image;
    std::vector<uint8_t> d_written;  // what addresses 0 to 7167 must hold
    std::string d_eeprom;
    std::vector<std::string> d_env;  // more for the program's environment
};

std::vector<uint8_t> head(const std::vector<uint8_t>& bytes, size_t n) {
    return {bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size()))};
}

// ROMWRITE_RECORD: the window's update, every write in it in address order.
TEST_F(Program, RecordsItsUpdateWhereTheEnvironmentSays) {
    const std::string recording = (d_dir / "update.pcap").string();
    d_env = {"ROMWRITE_RECORD=" + recording};
    const Outcome o = run();
    EXPECT_EQ(o.exit, 0) << o.errors;
    std::string error;
    const auto r = sim::readRecording(recording, error);
    ASSERT_TRUE(r) << error;
    std::vector<uint8_t> written;
    for (const sim::RecordedTransfer& t : r->transfers) {
        if (t.setup[1] != 0xD1) continue;
        EXPECT_EQ(usb::setupValue(t.setup), written.size());
        ASSERT_EQ(t.out.size(), 1u);
        EXPECT_EQ(t.status, 0);
        written.push_back(t.out[0]);
    }
    EXPECT_EQ(written, d_written);
}

// ---- the standard descriptors ----

struct Descriptors {
    const char* what;
    std::function<void()> inChild;
    int descriptor;  // the one that was not usable, or -1
};

class StandardDescriptors : public Program, public ::testing::WithParamInterface<Descriptors> {};

TEST_P(StandardDescriptors, TheEepromFileGetsTheImageAndNoMessage) {
    const Outcome o = run("", GetParam().inChild);
    EXPECT_EQ(o.exit, 0) << o.errors;
    // A new file: the image, then the 0xFF of addresses never written.
    std::vector<uint8_t> expected = d_written;
    expected.resize(EEPROM_SIZE, IMAGE_FILL);
    EXPECT_EQ(o.eeprom, expected);
    EXPECT_EQ(boxes(o), std::vector<std::string>{std::string(REMINDER_BOX)});
    // Nothing the program writes can reach the EEPROM file.
    for (const std::string& line : o.seen) {
        EXPECT_EQ(line.find(d_eeprom), std::string::npos) << line;
    }
    if (GetParam().descriptor >= 0) {
        const std::string closed = "fd|" + std::to_string(GetParam().descriptor) + "|/dev/null";
        EXPECT_NE(std::find(o.seen.begin(), o.seen.end(), closed), o.seen.end()) << "no " << closed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardDescriptors,
    ::testing::Values(
        Descriptors{"stdin_closed", [] { ::close(0); }, 0},
        Descriptors{"stdout_closed", [] { ::close(1); }, 1},
        Descriptors{"stderr_closed", [] { ::close(2); }, 2},
        Descriptors{"all_closed", [] { ::close(0); ::close(1); ::close(2); }, 1},
        // A terminal or pipe that has gone: what is said there is lost, and
        // the program goes on (an unreachable USB/IP server is named there).
        Descriptors{"stderr_a_pipe_nobody_reads",
                    [] {
                        int ends[2];
                        if (::pipe(ends) != 0) ::_exit(126);
                        ::close(ends[0]);
                        ::dup2(ends[1], 2);
                        ::close(ends[1]);
                        ::setenv("ROMWRITE_USBIP", "127.0.0.1:1", 1);
                    },
                    -1}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- signals ----

struct Signal {
    const char* what;
    int signal;
    const char* when;   // a percentage the label shows, or "reminder"
    bool imageWritten;  // else: the EEPROM is untouched
};

class Signals : public Program, public ::testing::WithParamInterface<Signal> {};

TEST_P(Signals, EndTheProgramOnlyOnceTheEepromWriteIsOver) {
    zeroEeprom();
    const Signal& s = GetParam();
    const Outcome o = run(std::to_string(s.signal) + "@" + s.when);
    EXPECT_EQ(o.exit, -s.signal) << o.errors;
    const std::string sent = "signal|" + std::to_string(s.signal) + "|" + s.when +
                             (std::string(s.when) == "reminder" ? "" : "%");
    EXPECT_NE(std::find(o.seen.begin(), o.seen.end(), sent), o.seen.end()) << "not sent: " << sent;
    ASSERT_EQ(o.eeprom.size(), EEPROM_SIZE);
    if (s.imageWritten)
        EXPECT_EQ(head(o.eeprom, IMAGE_WRITTEN_SIZE), d_written);
    else
        EXPECT_EQ(o.eeprom, std::vector<uint8_t>(EEPROM_SIZE, 0));
    // Addresses past the written ones are never touched.
    EXPECT_EQ(std::vector<uint8_t>(o.eeprom.begin() + IMAGE_WRITTEN_SIZE, o.eeprom.end()),
              std::vector<uint8_t>(EEPROM_SIZE - IMAGE_WRITTEN_SIZE, 0));
    // No failure box: the write was never cut short.
    for (const std::string& box : boxes(o)) EXPECT_EQ(box, REMINDER_BOX);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Signals,
    ::testing::Values(Signal{"term_at_1_percent", SIGTERM, "1", true},
                      Signal{"hup_at_1_percent", SIGHUP, "1", true},
                      Signal{"hup_half_way", SIGHUP, "50", true},
                      Signal{"term_at_99_percent", SIGTERM, "99", true},
                      // the last byte written: the write is over, it ends at once
                      Signal{"term_at_100_percent", SIGTERM, "100", true},
                      // before the write: at once, as before
                      Signal{"term_at_the_reminder", SIGTERM, "reminder", false},
                      Signal{"hup_at_the_reminder", SIGHUP, "reminder", false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
