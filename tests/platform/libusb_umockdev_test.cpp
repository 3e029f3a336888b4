// The libusb road through the real libusb against emulated usbfs devices:
// what the road suite cannot see (topology, configuration, kernel drivers,
// permissions) and the program's whole device stack on top of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "kernel/usb_windriver.h"
#include "platform/windrvr/windrvr.h"
#include "tests/platform/umockdev_scope.h"
#include "tests/support/recording_driver.h"
#include "tools/romwrite/usb.h"

namespace {

using test::EmulatedDeviceOptions;
using windrvr::UsbSetup;
using windrvr::UsbStatus;

// Pulls the location strings from scan entries, in scan order.
std::vector<std::string> locations(const std::vector<windrvr::UsbDeviceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.location);
    return out;
}

// Pulls the ids from scan entries, in scan order.
std::vector<uint32_t> ids(const std::vector<windrvr::UsbDeviceEntry>& entries) {
    std::vector<uint32_t> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

TEST(LibusbRoad, ScanOrdersByBusThenPortAndKeepsIdsWhileAttached) {
    // Three product-1 scopes and one product-0x11 scope, plugged in the order given by the option
    // list below.
    std::vector<std::shared_ptr<sim::Scope>> scopes = {
        std::make_shared<sim::Scope>(0x0001), std::make_shared<sim::Scope>(0x0001),
        std::make_shared<sim::Scope>(0x0011), std::make_shared<sim::Scope>(0x0001)};
    auto road = test::makeEmulatedRoad(
        scopes, {{.bus = 2, .port = 1}, {.bus = 1, .port = 4}, {.bus = 1, .port = 2},
                 {.bus = 1, .port = 3}});
    // The product-1 devices were plugged at bus 2 port 1, bus 1 port 4 and bus 1 port 3, but the
    // scan sorts them by bus, then port. Each bus numbers its devices from 2 in plug order, so bus
    // 1's port 4, port 2 and port 3 get addresses 2, 3 and 4.
    const auto first = road.bus->scan(0x0DA8, 0x0001);
    EXPECT_EQ(locations(first),
              (std::vector<std::string>{"bus 1 port 3 address 4", "bus 1 port 4 address 2", "bus 2 port 1 address 2"}));
    for (const auto& e : first) {
        EXPECT_EQ(e.vendorId, 0x0DA8);
        EXPECT_EQ(e.productId, 0x0001);
    }
    EXPECT_EQ(locations(road.bus->scan(0x0DA8, 0x0011)),
              (std::vector<std::string>{"bus 1 port 2 address 3"}));
    // A different vendor id finds nothing.
    EXPECT_TRUE(road.bus->scan(0x0DA9, 0x0001).empty());

    // The device at bus 1 port 4 leaves; the others keep their ids, and a
    // newcomer gets one never seen before.
    road.usb->remove(1);
    const auto second = road.bus->scan(0x0DA8, 0x0001);
    // remove(1) took the second plugged device, bus 1 port 4, which was first[1]; the two that
    // remain keep the ids they had.
    EXPECT_EQ(ids(second), (std::vector<uint32_t>{first[0].id, first[2].id}));
    road.usb->plug(std::make_shared<sim::Scope>(0x0001), {.bus = 1, .port = 5});
    const auto third = road.bus->scan(0x0DA8, 0x0001);
    ASSERT_EQ(third.size(), 3u);
    // The newcomer at bus 1 port 5 gets address 5 and sorts between port 3 and bus 2.
    EXPECT_EQ(third[1].location, "bus 1 port 5 address 5");
    // The new id differs from every earlier id, including the id of the device that was removed.
    for (const uint32_t old : ids(first)) EXPECT_NE(third[1].id, old);
    // The emulation saw no request it does not model.
    EXPECT_TRUE(road.usb->unknownRequests().empty());
}

TEST(LibusbRoad, AttachConfiguresTakesTheInterfaceFromItsDriverAndGivesItBack) {
    auto scope = std::make_shared<sim::Scope>();
    // The device starts unconfigured with the kernel driver usbtest bound to it.
    auto road = test::makeEmulatedRoad(
        {scope}, {{.configured = false, .kernelDriver = "usbtest"}});
    const auto found = road.bus->scan(0x0DA8, 0x0001);
    ASSERT_EQ(found.size(), 1u);
    std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info;
    // Pre-filling with 0xA5 makes the later zero check prove that attach clears the tail of info.
    info.fill(0xA5);
    ASSERT_EQ(road.bus->attach(found[0].id, info), UsbStatus::ok);

    // The unconfigured device got the first configuration from the host.
    const auto seen = scope->transfers();
    ASSERT_EQ(seen.size(), 1u);
    // The only transfer is the standard USB SET_CONFIGURATION (request 0x09) selecting
    // configuration 1. The empty kernel driver name shows that attach unbound usbtest.
    EXPECT_EQ(seen[0].setup, (UsbSetup{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(road.usb->kernelDriver(0), "");
    // Device descriptor, then configuration with interface and endpoint.
    const std::vector<uint8_t> expected = {
        0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x40, 0xA8, 0x0D, 0x01, 0x00, 0x00, 0x01,
        0x01, 0x02, 0x00, 0x01,                                      // device
        0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,        // configuration
        0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00,        // interface 0
        0x07, 0x05, 0x82, 0x02, 0x00, 0x02, 0x00};                   // bulk IN 0x82
    EXPECT_EQ(std::vector<uint8_t>(info.begin(), info.begin() + expected.size()), expected);
    // Every byte after the descriptors must be zero.
    for (size_t i = expected.size(); i < info.size(); ++i) ASSERT_EQ(info[i], 0) << "byte " << i;

    // Transfers work while attached; afterwards the driver has it back.
    uint8_t status = 0;
    size_t moved = 0;
    EXPECT_EQ(road.bus->control(found[0].id, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, {&status, 1}, 500, moved),
              UsbStatus::ok);
    EXPECT_EQ(moved, 1u);
    road.bus->detach(found[0].id);
    // Detach rebinds usbtest, and a later control transfer on the detached id returns invalid.
    EXPECT_EQ(road.usb->kernelDriver(0), "usbtest");
    EXPECT_EQ(road.bus->control(found[0].id, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, {&status, 1}, 500, moved),
              UsbStatus::invalid);
    EXPECT_TRUE(road.usb->unknownRequests().empty());
}

// The program's device stack over the stand-in driver on the libusb road.
class UsbOverLibusb : public ::testing::Test {
protected:
    // Adds one scope per option with the given product, builds the emulated road over all
    // collected scopes, and installs a driver over that road's bus.
    void plug(std::vector<EmulatedDeviceOptions> options = {{}}, uint16_t productId = 0x0001) {
        for (size_t i = 0; i < options.size(); ++i)
            d_scopes.push_back(std::make_shared<sim::Scope>(productId));
        d_road = test::makeEmulatedRoad(d_scopes, options);
        d_driver = std::make_shared<windrvr::Driver>(std::vector<std::shared_ptr<windrvr::Bus>>{d_road.bus});
        windrvr::installDriver(d_driver);
    }
    void TearDown() override {
        // The driver is uninstalled before the test's shared pointer is released.
        windrvr::removeDriver();
        d_driver.reset();
    }
    sim::Scope& scope(size_t i = 0) { return *d_scopes.at(i); }

    std::vector<std::shared_ptr<sim::Scope>> d_scopes;
    test::EmulatedRoad d_road;
    std::shared_ptr<windrvr::Driver> d_driver;
    test::SleepRecorder d_sleeps;
};

TEST_F(UsbOverLibusb, OpenWriteAndReadBackSayNothingOnStderr) {
    plug();
    testing::internal::CaptureStderr();
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    const auto opened = scope().transfers();
    // open() makes 14 transfers, the first a vendor write with request 0xD0, before any EEPROM
    // write.
    ASSERT_EQ(opened.size(), 14u);
    EXPECT_EQ(opened[0].setup, (UsbSetup{0x40, 0xD0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(scope().portLog(),
              (std::vector<uint8_t>{0, 254, 0, 253, 0, 251, 0, 247, 0, 239, 0, 223, 0}));

    // A small image: the emulation manages about 1,500 transfers a second.
    std::vector<uint8_t> image(320);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    image[0] = 0xB2;
    // One single-byte write per address, each with a 500 ms timeout.
    for (uint16_t a = 0; a < image.size(); ++a) ASSERT_TRUE(usb.writeEeprom(&image[a], a, 1, 500));
    const auto eeprom = scope().eeprom();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), eeprom.begin()));
    // The byte after the image keeps its erased value, 0xFF.
    EXPECT_EQ(eeprom[image.size()], 0xFF);
    // Writes follow the 14 open transfers one per byte, so transfer 14 + 0x123 is the write of
    // address 0x123, with the address in setup bytes 2..3 as 0x23, 0x01.
    EXPECT_EQ(scope().transfers()[14 + 0x123].setup,
              (UsbSetup{0x40, 0xD1, 0x23, 0x01, 0, 0, 1, 0}));

    // Address 0 cannot be read back; the blocks after it can.
    for (uint16_t a = 64; a < image.size(); a += 64) {
        uint8_t block[64];
        // The 0x5A fill shows that the read overwrote all 64 bytes.
        std::fill(std::begin(block), std::end(block), 0x5A);
        // Blocks at 64, 128, 192 and 256 are read, and the last one ends exactly at 320.
        ASSERT_TRUE(usb.readEeprom(block, a, 500));
        EXPECT_TRUE(std::equal(block, block + 64, image.begin() + a)) << "block at " << a;
    }
    usb.close();
    // Neither a successful open nor the transfers may print anything.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(d_road.usb->unknownRequests().empty());
}

TEST_F(UsbOverLibusb, AStallOrASilentDeviceFailsTheWriteWithinItsTimeout) {
    plug();
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    const uint8_t byte = 0x42;
    sim::Faults faults;
    // failTransfer names the very next transfer, so only the write to 0x10 fails and 0x10 stays
    // 0xFF.
    faults.failTransfer = scope().transferCount() + 1;
    scope().setFaults(faults);
    EXPECT_FALSE(usb.writeEeprom(&byte, 0x10, 1, 500));
    EXPECT_TRUE(usb.writeEeprom(&byte, 0x11, 1, 500)) << "a stall leaves the device usable";
    EXPECT_EQ(scope().eeprom()[0x10], 0xFF);
    EXPECT_EQ(scope().eeprom()[0x11], 0x42);

    faults = {};
    // 500 ms of device latency against a 30 ms write timeout; the 350 ms bound checks the wait
    // ends well before the device answers.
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
    // Unplugging after 100 more transfers lets exactly the writes to 0..99 succeed.
    faults.unplugAfter = scope().transferCount() + 100;
    scope().setFaults(faults);
    std::vector<uint8_t> image(200, 0x3C);
    int written = 0;
    for (uint16_t a = 0; a < image.size(); ++a) {
        if (!usb.writeEeprom(&image[a], a, 1, 500)) break;
        ++written;
    }
    EXPECT_EQ(written, 100);
    const long seen = scope().transferCount();
    const auto start = std::chrono::steady_clock::now();
    for (uint16_t a = 100; a < 110; ++a) EXPECT_FALSE(usb.writeEeprom(&image[a], a, 1, 500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    // The ten later writes fail within 400 ms without a single transfer reaching the device.
    EXPECT_EQ(scope().transferCount(), seen) << "nothing more reached the device";
    const auto eeprom = scope().eeprom();
    EXPECT_EQ(eeprom[99], 0x3C);
    EXPECT_EQ(eeprom[100], 0xFF);
    // The unplugged device no longer appears when listing devices.
    EXPECT_TRUE(d_driver->listDevices(0x0DA8, 0x0001).empty());
}

// Runs as an unprivileged user for its lifetime, when the test runs as root
// (root opens any node whatever its mode).
class AsUnprivileged {
public:
    explicit AsUnprivileged(bool drop) {
        // Switches to uid 65534 only when asked and running as root, and records whether the
        // switch took effect.
        if (drop && geteuid() == 0) d_dropped = seteuid(65534) == 0;
    }
    ~AsUnprivileged() {
        // The effective uid is restored only if it was actually dropped.
        if (d_dropped) {
            EXPECT_EQ(seteuid(0), 0);
        }
    }

private:
    bool d_dropped = false;
};

// One reason open() fails: the device options, whether access to the node is removed, and the
// exact stderr line expected.
struct OpenFailure {
    const char* name;
    EmulatedDeviceOptions options;
    bool denyAccess;
    const char* line;
};

// Makes gtest print the case name instead of raw bytes.
void PrintTo(const OpenFailure& failure, std::ostream* os) { *os << failure.name; }

class UsbOverLibusbCannotOpen : public UsbOverLibusb,
                                public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(UsbOverLibusbCannotOpen, OneLineSaysWhyAndWhatToDo) {
    plug({GetParam().options});
    if (GetParam().denyAccess) {
        // The node stays reachable, the device behind it does not.
        const std::string node = d_road.usb->nodeFile(0);
        // The emulation root is the part of the node path before /dev/bus/usb.
        const std::string root = node.substr(0, node.find("/dev/bus/usb"));
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        // Mode 0 on the device node denies the unprivileged user, while the 0755 directories and
        // the 0666 socket below keep the emulation reachable.
        ASSERT_EQ(chmod(node.c_str(), 0), 0);
        // The emulation's own socket for the node must stay reachable.
        for (const char* dir : {"/ioctl", "/ioctl/dev", "/ioctl/dev/bus", "/ioctl/dev/bus/usb",
                                "/ioctl/dev/bus/usb/001"})
            ASSERT_EQ(chmod((root + dir).c_str(), 0755), 0) << dir;
        ASSERT_EQ(chmod((root + "/ioctl/dev/bus/usb/001/002").c_str(), 0666), 0);
    }
    testing::internal::CaptureStderr();
    {
        AsUnprivileged user(GetParam().denyAccess);
        USB usb;
        // open() fails with the unprivileged user in place; leaving the block restores root before
        // stderr is compared.
        EXPECT_FALSE(usb.open(_HW2, 1));
    }
    // Exactly one line, naming the device, its location, the reason and what to do.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().line);
    // Failing to open sends no transfer to the device.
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
                    "romwrite: cannot open the oscilloscope 0da8:0001 at bus 1 port 1 address 2: busy; "
                    "another program or driver holds it: close that program, then unplug and "
                    "replug the oscilloscope\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbOverLibusb, NothingFoundSaysNothing) {
    // Product 0x0002 is not the one open() looks for, so open() fails without writing anything to
    // stderr.
    plug({{}}, 0x0002);  // another product of the same maker
    testing::internal::CaptureStderr();
    USB usb;
    EXPECT_FALSE(usb.open(_HW2, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
