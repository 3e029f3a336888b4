// The program's USB device class over the stand-in driver on the libusb
// bus, through the real libusb against emulated usbfs devices: the whole
// stack a real oscilloscope meets, and the line a user reads when it cannot
// be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tests/support/as_unprivileged.h"
#include "tests/support/emulated_usb.h"
#include "tests/support/installed_driver.h"
#include "tests/support/recording_driver.h"
#include "tests/support/sim_stack.h"
#include "tools/common/bus_notice.h"
#include "tools/romwrite/usb.h"

namespace {

using test::EmulatedDeviceOptions;
using windrvr::UsbSetup;

// The program's device stack over the stand-in driver on the libusb bus.
class UsbOverLibusb : public ::testing::Test {
protected:
    // The bus's notices go to stderr, worded as the window program does.
    void plug(std::vector<EmulatedDeviceOptions> options = {{}}, uint16_t productId = 0x0001) {
        // One scope is made per options entry, all with the same product id, and the bus gets this
        // same vector, so scope(i) reads the device the bus serves at that index.
        for (size_t i = 0; i < options.size(); ++i) d_scopes.push_back(test::makeScope(productId));
        // Each bus notice is passed to d_notices, which prints it to stderr; the captured-stderr
        // checks below see the bus's lines through this path.
        d_bus = test::makeEmulatedBus(d_scopes, options,
                                      [this](const windrvr::BusNotice& n) { d_notices(n); });
        // The driver is built over d_bus.bus, so it can only be installed once plug has made the
        // bus.
        d_driver = std::make_unique<test::InstalledDriver>(d_bus.bus);
    }
    // at() throws on an index past the plugged scopes instead of reading past the vector.
    sim::Scope& scope(size_t i = 0) { return *d_scopes.at(i); }

    // The printer's "romwrite" prefix is why every expected open-failure line begins with
    // "romwrite: ".
    BusNoticePrinter d_notices{"romwrite", stderr};
    std::vector<std::shared_ptr<sim::Scope>> d_scopes;
    test::EmulatedBus d_bus;
    std::unique_ptr<test::InstalledDriver> d_driver;
    test::SleepRecorder d_sleeps;
};

// Both the open and the EEPROM traffic go through real libusb. A successful session prints nothing
// and sends only requests the emulation knows.
TEST_F(UsbOverLibusb, OpenWriteAndReadBackSayNothingOnStderr) {
    plug();
    // Capture starts before open, so a notice from open, write, read or close would land in the
    // string checked at the end.
    testing::internal::CaptureStderr();
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    const auto opened = scope().transfers();
    // 14 transfers are the D0 request plus one transfer for each of the 13 port bytes in the log
    // checked below.
    ASSERT_EQ(opened.size(), 14u);
    EXPECT_EQ(opened[0].setup, (UsbSetup{0x40, 0xD0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(scope().portLog(),
              (std::vector<uint8_t>{0, 254, 0, 253, 0, 251, 0, 247, 0, 239, 0, 223, 0}));

    // A small image: the emulation manages about 1,500 transfers a second.
    std::vector<uint8_t> image(320);
    // The byte pattern wraps modulo 256: i = 1 gives 10, and i = 40 gives 283, stored as 27.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    // The first byte is 0xB2, the value the window program requires at the start of an image; it
    // rejects 0xB3 with "File Corruption".
    image[0] = 0xB2;
    // One request per address from 0 to 319, each with a 500 timeout; the ASSERT stops at the
    // first failed write.
    for (uint16_t a = 0; a < image.size(); ++a) ASSERT_TRUE(usb.writeEeprom(&image[a], a, 1, 500));
    const auto eeprom = scope().eeprom();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), eeprom.begin()));
    // The byte just past the image still holds 0xFF, so no write landed beyond address 319.
    EXPECT_EQ(eeprom[image.size()], 0xFF);
    // The 14 open transfers come first, so entry 14 + 0x123 is the write to address 0x123; wValue
    // 0x0123 shows as low byte 0x23, then 0x01.
    EXPECT_EQ(scope().transfers()[14 + 0x123].setup,
              (UsbSetup{0x40, 0xD1, 0x23, 0x01, 0, 0, 1, 0}));

    // Address 0 cannot be read back; the blocks after it can.
    for (uint16_t a = 64; a < image.size(); a += 64) {
        uint8_t block[64];
        // The 0x5A fill makes a read that stores nothing show up as a mismatch.
        std::fill(std::begin(block), std::end(block), 0x5A);
        ASSERT_TRUE(usb.readEeprom(block, a, 500));
        EXPECT_TRUE(std::equal(block, block + 64, image.begin() + a)) << "block at " << a;
    }
    usb.close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(d_bus.usb->unknownRequests().empty());
}

TEST_F(UsbOverLibusb, AStallOrASilentDeviceFailsTheWriteWithinItsTimeout) {
    plug();
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    const uint8_t byte = 0x42;
    sim::Faults faults;
    // The failure is set one past the current count, which hits the next transfer: the write to
    // 0x10. The checks at 0x10 and 0x11 confirm it.
    faults.failTransfer = scope().transferCount() + 1;
    scope().setFaults(faults);
    EXPECT_FALSE(usb.writeEeprom(&byte, 0x10, 1, 500));
    EXPECT_TRUE(usb.writeEeprom(&byte, 0x11, 1, 500)) << "a stall leaves the device usable";
    EXPECT_EQ(scope().eeprom()[0x10], 0xFF);
    EXPECT_EQ(scope().eeprom()[0x11], 0x42);

    // The faults are cleared first so the earlier failTransfer does not carry over. A 500 ms
    // latency is far beyond the 30 timeout below.
    faults = {};
    faults.latency = std::chrono::milliseconds(500);
    scope().setFaults(faults);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(usb.writeEeprom(&byte, 0x12, 1, 30));
    // Nothing waits for the device past the record's timeout (bound kept loose).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
}

TEST_F(UsbOverLibusb, UnpluggedHalfwayEveryLaterWriteFailsAtOnce) {
    plug();
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    sim::Faults faults;
    // The device drops out after 100 more transfers, so addresses 0 to 99 are written and address
    // 100 is the first to fail.
    faults.unplugAfter = scope().transferCount() + 100;
    scope().setFaults(faults);
    std::vector<uint8_t> image(200, 0x3C);
    int written = 0;
    for (uint16_t a = 0; a < image.size(); ++a) {
        if (!usb.writeEeprom(&image[a], a, 1, 500)) break;
        ++written;
    }
    EXPECT_EQ(written, 100);
    // The count is taken after the first failure; the ten writes that follow must add no transfer.
    const long seen = scope().transferCount();
    const auto start = std::chrono::steady_clock::now();
    for (uint16_t a = 100; a < 110; ++a) EXPECT_FALSE(usb.writeEeprom(&image[a], a, 1, 500));
    // Ten writes with 500 timeouts in under 400 ms means none of them waited its full timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(scope().transferCount(), seen) << "nothing more reached the device";
    const auto eeprom = scope().eeprom();
    EXPECT_EQ(eeprom[99], 0x3C);
    EXPECT_EQ(eeprom[100], 0xFF);
    // Listing 0da8:0001 returns nothing, so the unplugged scope is gone from the bus as the driver
    // sees it.
    EXPECT_TRUE((*d_driver)->listDevices(0x0DA8, 0x0001).empty());
}

// Each row holds the test's name, the emulated device's options, whether the node is made
// unreadable, and the exact stderr line expected.
struct OpenFailure {
    const char* name;
    EmulatedDeviceOptions options;
    bool denyAccess;
    const char* line;
};

// Instances print as their name instead of the struct's raw bytes.
void PrintTo(const OpenFailure& failure, std::ostream* os) { *os << failure.name; }

class UsbOverLibusbCannotOpen : public UsbOverLibusb,
                                public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(UsbOverLibusbCannotOpen, OneLineSaysWhyAndWhatToDo) {
    plug({GetParam().options});
    if (GetParam().denyAccess) {
        // The node stays reachable, the device behind it does not.
        const std::string node = d_bus.usb->nodeFile(0);
        // root is the part of the node path in front of "/dev/bus/usb", the emulation's root
        // directory.
        const std::string root = node.substr(0, node.find("/dev/bus/usb"));
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        // Mode 0 on the node is what makes the open fail as access denied.
        ASSERT_EQ(chmod(node.c_str(), 0), 0);
        // The emulation's own socket for the node must stay reachable.
        for (const char* dir : {"/ioctl", "/ioctl/dev", "/ioctl/dev/bus", "/ioctl/dev/bus/usb",
                                "/ioctl/dev/bus/usb/001"})
            ASSERT_EQ(chmod((root + dir).c_str(), 0755), 0) << dir;
        // The socket path 001/002 matches bus 1, address 2 in the expected line.
        ASSERT_EQ(chmod((root + "/ioctl/dev/bus/usb/001/002").c_str(), 0666), 0);
    }
    testing::internal::CaptureStderr();
    {
        // USB and AsUnprivileged are destroyed when the block ends, so anything printed while
        // closing is in the capture read next.
        test::AsUnprivileged user(GetParam().denyAccess);
        USB usb;
        EXPECT_FALSE(usb.open(_HW2, 1));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().line);
    // No control request reached the scope, so the failure happened before the D0 request.
    EXPECT_TRUE(scope().transfers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, UsbOverLibusbCannotOpen,
    ::testing::Values(
        OpenFailure{"AccessDenied", {}, true,
                    "romwrite: cannot open the oscilloscope 0da8:0001 at bus 1 port 1 address 2: access "
                    "denied; install the udev rule 60-romwrite.rules (see the README), "
                    "reload the udev rules, then unplug and replug the oscilloscope\n"},
        OpenFailure{"HeldByAnotherProgram", {.claimedElsewhere = true}, false,
                    "romwrite: cannot open the oscilloscope 0da8:0001 at bus 1 port 1 address 2: in "
                    "use by another program or client; close the other program (or end the "
                    "other client's update), then retry\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A scope with product 0x0002 is not matched, and when nothing is found open fails without
// printing any line.
TEST_F(UsbOverLibusb, NothingFoundSaysNothing) {
    plug({{}}, 0x0002);  // another product of the same maker
    testing::internal::CaptureStderr();
    USB usb;
    EXPECT_FALSE(usb.open(_HW2, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
