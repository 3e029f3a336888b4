// What a user reads when a bus reports something: the one line per notice,
// and each said once however often the scans repeat it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/usb_windriver.h"
#include "platform/windrvr/windrvr.h"
#include "tests/support/scratch_dir.h"

#include "tools/common/bus_notice.h"

namespace {

using windrvr::BusNotice;
using windrvr::UsbStatus;

TEST(BusNotice, EachKindReadsAsOneLineWithWhatToDo) {
    const std::pair<BusNotice, const char*> cases[] = {
        {{BusNotice::unreachable, "127.0.0.1:3240", 0, 0, UsbStatus::io, "connection refused"},
         "USB/IP server 127.0.0.1:3240: connection refused"},
        {{BusNotice::cannotOpen, "bus 1 port 4 address 7", 0x0DA8, 0x0001, UsbStatus::access, ""},
         "cannot open the oscilloscope 0da8:0001 at bus 1 port 4 address 7: access denied; install "
         "the udev rule 60-romwrite.rules (see the README), reload the udev rules, then unplug and "
         "replug the oscilloscope"},
        {{BusNotice::cannotOpen, "127.0.0.1:3240 busid 1-1", 0x0DA8, 0x0011, UsbStatus::busy, ""},
         "cannot open the oscilloscope 0da8:0011 at 127.0.0.1:3240 busid 1-1: in use by another "
         "program or client; close the other program (or end the other client's update), then "
         "retry"},
        {{BusNotice::cannotOpen, "bus 2 port 1 address 3", 0x0DA8, 0x0001, UsbStatus::gone, ""},
         "cannot open the oscilloscope 0da8:0001 at bus 2 port 1 address 3: device gone; plug the "
         "oscilloscope in again and retry"},
        {{BusNotice::badSetting, "ROMWRITE_USBIP", 0, 0, UsbStatus::invalid,
          "not a host or host:port: \"x:\""},
         "ROMWRITE_USBIP: not a host or host:port: \"x:\""},
        {{BusNotice::duplicateServer, "127.0.0.1:3240", 0, 0, UsbStatus::io, "127.1:3240"},
         "USB/IP server 127.0.0.1:3240 is the same as 127.1:3240, named before it; it is asked "
         "once"},
        {{BusNotice::recordingStopped, "/tmp/update.pcap", 0, 0, UsbStatus::io, "No space left on device"},
         "the recording /tmp/update.pcap could not be written (No space left on device): the rest of "
         "the run is not in it"},
    };
    for (const auto& [notice, text] : cases) EXPECT_EQ(busNoticeText(notice), text);
}

TEST(BusNotice, ThePrinterSaysEachNoticeOnceWithTheProgramsName) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    {
        BusNoticePrinter printer("romwrite-cli", stream);
        const BusNotice refused{BusNotice::unreachable, "10.0.0.1:3240", 0, 0, UsbStatus::io,
                                "connection refused"};
        printer(refused);
        printer(refused);  // the second scan of the same open
        printer({BusNotice::unreachable, "10.0.0.2:3240", 0, 0, UsbStatus::io, "no route to host"});
    }
    std::fclose(stream);
    EXPECT_EQ(std::string(buffer, size),
              "romwrite-cli: USB/IP server 10.0.0.1:3240: connection refused\n"
              "romwrite-cli: USB/IP server 10.0.0.2:3240: no route to host\n");
    std::free(buffer);
}

// A server named twice is worth saying only when asked to say more.
TEST(BusNotice, DetailsArePrintedOnlyWhenVerbose) {
    const BusNotice repeated{BusNotice::duplicateServer, "127.0.0.1:3240", 0, 0, UsbStatus::io,
                             "localhost:3240"};
    for (const bool verbose : {false, true}) {
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&buffer, &size);
        {
            BusNoticePrinter printer("romwrite-cli", stream, verbose);
            printer(repeated);
            printer(repeated);
        }
        std::fclose(stream);
        EXPECT_EQ(std::string(buffer, size),
                  verbose ? "romwrite-cli: USB/IP server 127.0.0.1:3240 is the same as "
                            "localhost:3240, named before it; it is asked once\n"
                          : "");
        std::free(buffer);
    }
}

// The settings as both programs take them: every one is set here, so that
// the user's own environment plays no part.
class ProgramSettings : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : VARIABLES) {
            if (const char* old = std::getenv(v)) d_saved.emplace_back(v, old);
            ::unsetenv(v);
        }
        ::setenv("ROMWRITE_LIBUSB", "off", 1);
    }
    void TearDown() override {
        windrvr::removeDriver();
        for (const char* v : VARIABLES) ::unsetenv(v);
        for (const auto& [v, value] : d_saved) ::setenv(v.c_str(), value.c_str(), 1);
    }

    static constexpr const char* VARIABLES[] = {"ROMWRITE_LIBUSB", "ROMWRITE_SIMULATE", "ROMWRITE_USBIP",
                                                "ROMWRITE_USBIP_IN_FLIGHT", "ROMWRITE_RECORD"};
    std::vector<std::pair<std::string, std::string>> d_saved;
    test::ScratchDir dir;
};

// A setting the program cannot read ends it with the usage status and its
// name on stderr, before any bus is brought up: the simulated
// oscilloscope's file named beside it is not even created.
TEST_F(ProgramSettings, ASettingThatCannotBeReadEndsTheProgramBeforeAnyBus) {
    const std::string eeprom = (dir / "eeprom.bin").string();
    ::setenv("ROMWRITE_SIMULATE", eeprom.c_str(), 1);
    const std::pair<const char*, const char*> cases[] = {
        {"ROMWRITE_LIBUSB", "OFFF"},
        {"ROMWRITE_USBIP", "127.0.0.1:"},
        {"ROMWRITE_USBIP_IN_FLIGHT", "0"},
    };
    for (const auto& [variable, value] : cases) {
        ::setenv(variable, value, 1);
        EXPECT_EXIT(installSystemDriverFor("romwrite-cli"), ::testing::ExitedWithCode(64),
                    std::string("^romwrite-cli: ") + variable + ": ")
            << variable;
        EXPECT_EXIT(installSystemDriverFor("romwrite"), ::testing::ExitedWithCode(64),
                    std::string("^romwrite: ") + variable + ": ")
            << variable;
        ::unsetenv(variable);
        ::setenv("ROMWRITE_LIBUSB", "off", 1);
    }
    EXPECT_FALSE(std::filesystem::exists(eeprom));
}

// Each program's notices carry its own name and verbosity, however many
// drivers a process installs.
TEST_F(ProgramSettings, EachInstallationPrintsUnderItsOwnName) {
    // (nothing listens on port 1: each scan is refused)
    ::setenv("ROMWRITE_USBIP", "127.0.0.1:1,127.0.0.1:1", 1);
    ::testing::internal::CaptureStderr();
    for (const auto& [program, verbose] : {std::pair{"first", true}, {"quiet", false}, {"second", true}})
        installSystemDriverFor(program, verbose)->listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID);
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string twice = "USB/IP server 127.0.0.1:1 is the same as 127.0.0.1:1, named before it; it is asked once\n";
    const std::string refused = "USB/IP server 127.0.0.1:1: connection refused\n";
    EXPECT_EQ(said, "first: " + twice + "first: " + refused + "quiet: " + refused + "second: " + twice +
                        "second: " + refused);
}

// The simulated oscilloscope's file that cannot be used ends the program
// too, and is left as it was: without it, a real oscilloscope could be
// the one updated.
TEST_F(ProgramSettings, AnUnusableSimulatedEepromEndsTheProgram) {
    const std::string missing = (dir / "missing" / "eeprom.bin").string();
    const std::string notes = (dir / "notes.txt").string();
    { std::ofstream(notes) << "not an EEPROM\n"; }
    for (const std::string& file : {missing, notes}) {
        ::setenv("ROMWRITE_SIMULATE", file.c_str(), 1);
        EXPECT_EXIT(installSystemDriverFor("romwrite-cli"), ::testing::ExitedWithCode(64),
                    "^romwrite-cli: ROMWRITE_SIMULATE: " + file + ": ")
            << file;
    }
    EXPECT_EQ(std::filesystem::file_size(notes), 14u);
}

// A recording is never written over: the window's ROMWRITE_RECORD and the
// command line's --record name an existing file with the usage status. The
// command line takes only its own, whatever the environment says.
TEST_F(ProgramSettings, ARecordingThatCannotBeMadeEndsTheProgram) {
    ::setenv("ROMWRITE_LIBUSB", "off", 1);
    const std::string earlier = dir.write("earlier.pcap", "an earlier recording");
    ::setenv("ROMWRITE_RECORD", earlier.c_str(), 1);
    EXPECT_EXIT(installSystemDriverFor("romwrite"), ::testing::ExitedWithCode(64),
                "^romwrite: ROMWRITE_RECORD: cannot create " + earlier + ": File exists\n");
    EXPECT_EXIT(installSystemDriverFor("romwrite-cli", false, earlier), ::testing::ExitedWithCode(64),
                "^romwrite-cli: --record: cannot create " + earlier + ": File exists\n");
    EXPECT_EQ(std::filesystem::file_size(earlier), 20u);
    // The command line without --record records nothing.
    const std::string fresh = (dir / "fresh.pcap").string();
    ::setenv("ROMWRITE_RECORD", fresh.c_str(), 1);
    installSystemDriverFor("romwrite-cli", false, std::string());
    EXPECT_FALSE(std::filesystem::exists(fresh));
    installSystemDriverFor("romwrite");
    EXPECT_TRUE(std::filesystem::exists(fresh));
}

}  // namespace
