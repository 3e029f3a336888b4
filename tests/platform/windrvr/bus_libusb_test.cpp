// The libusb bus through the real libusb against emulated usbfs devices:
// the bus suite, and what the suite cannot see (topology, configuration,
// kernel drivers, what it reports when a device cannot be opened).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/windrvr/bus_libusb.h"
#include "tests/platform/windrvr/bus_suite.h"
#include "tests/support/emulated_usb.h"
#include "tests/support/sim_stack.h"

namespace test {

INSTANTIATE_TEST_SUITE_P(Libusb, BusTest,
                         ::testing::Values(BusFactory{
                             "libusb", [](std::vector<std::shared_ptr<sim::Scope>> scopes) {
                                 return makeEmulatedBus(std::move(scopes));
                             }}),
                         busName);

}  // namespace test

namespace {

using test::EmulatedDeviceOptions;
using test::makeScope;
using windrvr::BusNotice;
using windrvr::UsbSetup;
using windrvr::UsbStatus;

// "location = description" of each entry.
std::vector<std::string> locations(const std::vector<windrvr::UsbDeviceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.location + " = " + e.description);
    return out;
}

std::vector<uint32_t> ids(const std::vector<windrvr::UsbDeviceEntry>& entries) {
    std::vector<uint32_t> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

TEST(LibusbBus, ScanOrdersByBusThenPortAndKeepsIdsWhileAttached) {
    std::vector<std::shared_ptr<sim::Scope>> scopes = {
        makeScope(0x0001), makeScope(0x0001),
        makeScope(0x0011), makeScope(0x0001)};
    auto bus = test::makeEmulatedBus(
        scopes, {{.bus = 2, .port = 1}, {.bus = 1, .port = 4}, {.bus = 1, .port = 2},
                 {.bus = 1, .port = 3}});
    const auto first = bus.bus->scan(0x0DA8, 0x0001);
    EXPECT_EQ(locations(first),
              (std::vector<std::string>{"usb:1-3 = bus 1 port 3 address 4",
                                        "usb:1-4 = bus 1 port 4 address 2",
                                        "usb:2-1 = bus 2 port 1 address 2"}));
    for (const auto& e : first) {
        EXPECT_EQ(e.vendorId, 0x0DA8);
        EXPECT_EQ(e.productId, 0x0001);
    }
    EXPECT_EQ(locations(bus.bus->scan(0x0DA8, 0x0011)),
              (std::vector<std::string>{"usb:1-2 = bus 1 port 2 address 3"}));
    EXPECT_TRUE(bus.bus->scan(0x0DA9, 0x0001).empty());

    // The device at bus 1 port 4 leaves; the others keep their ids, and a
    // newcomer gets one never seen before.
    bus.usb->remove(1);
    const auto second = bus.bus->scan(0x0DA8, 0x0001);
    EXPECT_EQ(ids(second), (std::vector<uint32_t>{first[0].id, first[2].id}));
    bus.usb->plug(makeScope(0x0001), {.bus = 1, .port = 5});
    const auto third = bus.bus->scan(0x0DA8, 0x0001);
    ASSERT_EQ(third.size(), 3u);
    EXPECT_EQ(third[1].location, "usb:1-5");
    EXPECT_EQ(third[1].description, "bus 1 port 5 address 5");
    for (const uint32_t old : ids(first)) EXPECT_NE(third[1].id, old);
    EXPECT_TRUE(bus.usb->unknownRequests().empty());
}

// A device bound to the kernel's USB/IP server (usbip bind) is still open to
// usbfs, but it belongs to the remote host that imports it.
TEST(LibusbBus, ADeviceExportedByUsbipHostIsNotListed) {
    auto bus = test::makeEmulatedBus({makeScope(0x0001), makeScope(0x0001)},
                                     {{.bus = 1, .port = 1, .deviceDriver = "usbip-host"},
                                      {.bus = 1, .port = 2}});
    EXPECT_EQ(locations(bus.bus->scan(0x0DA8, 0x0001)), (std::vector<std::string>{"usb:1-2 = bus 1 port 2 address 3"}));
}

TEST(LibusbBus, AttachConfiguresTakesTheInterfaceFromItsDriverAndGivesItBack) {
    auto scope = makeScope();
    auto bus = test::makeEmulatedBus(
        {scope}, {{.configured = false, .kernelDriver = "usbtest"}});
    const auto found = bus.bus->scan(0x0DA8, 0x0001);
    ASSERT_EQ(found.size(), 1u);
    std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info;
    info.fill(0xA5);
    ASSERT_EQ(bus.bus->attach(found[0].id, info), UsbStatus::ok);

    // The unconfigured device got the first configuration from the host.
    const auto seen = scope->transfers();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].setup, (UsbSetup{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bus.usb->kernelDriver(0), "");
    // Device descriptor, then configuration with interface and endpoint.
    const std::vector<uint8_t> expected = {
        0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x40, 0xA8, 0x0D, 0x01, 0x00, 0x00, 0x01,
        0x01, 0x02, 0x00, 0x01,                                      // device
        0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,        // configuration
        0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00,        // interface 0
        0x07, 0x05, 0x82, 0x02, 0x00, 0x02, 0x00};                   // bulk IN 0x82
    EXPECT_EQ(std::vector<uint8_t>(info.begin(), info.begin() + expected.size()), expected);
    for (size_t i = expected.size(); i < info.size(); ++i) ASSERT_EQ(info[i], 0) << "byte " << i;

    // Transfers work while attached; afterwards the driver has it back.
    uint8_t status = 0;
    size_t moved = 0;
    EXPECT_EQ(bus.bus->control(found[0].id, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, {&status, 1}, 500, moved),
              UsbStatus::ok);
    EXPECT_EQ(moved, 1u);
    bus.bus->detach(found[0].id);
    EXPECT_EQ(bus.usb->kernelDriver(0), "usbtest");
    EXPECT_EQ(bus.bus->control(found[0].id, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, {&status, 1}, 500, moved),
              UsbStatus::invalid);
    EXPECT_TRUE(bus.usb->unknownRequests().empty());
}

// "No driver holds it", however usbfs words it: the kernel's ENODATA, and
// ENOTTY where the query is not known (umockdev's replay of a capture);
// any other failure of the query stays one.
TEST(LibusbBus, TheDriverQuerysWaysOfSayingNoDriver) {
    const struct {
        int error;
        UsbStatus attach;
    } cases[] = {{ENODATA, UsbStatus::ok}, {ENOTTY, UsbStatus::ok}, {EIO, UsbStatus::io}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        auto bus = test::makeEmulatedBus({makeScope()}, {{.noDriverError = c.error}});
        const auto found = bus.bus->scan(0x0DA8, 0x0001);
        ASSERT_EQ(found.size(), 1u);
        std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};
        EXPECT_EQ(bus.bus->attach(found[0].id, info), c.attach);
    }
}

// A device held by another program: the bus says which device and why, and
// leaves the wording to the program.
TEST(LibusbBus, ADeviceThatCannotBeOpenedIsReportedOnce) {
    std::vector<BusNotice> notices;
    auto bus = test::makeEmulatedBus({makeScope()}, {{.claimedElsewhere = true}},
                                     [&](const BusNotice& n) { notices.push_back(n); });
    const auto found = bus.bus->scan(0x0DA8, 0x0001);
    ASSERT_EQ(found.size(), 1u);
    std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};
    EXPECT_EQ(bus.bus->attach(found[0].id, info), UsbStatus::busy);
    EXPECT_EQ(notices, (std::vector<BusNotice>{{BusNotice::cannotOpen, "bus 1 port 1 address 2",
                                                0x0DA8, 0x0001, UsbStatus::busy, ""}}));
}

}  // namespace
