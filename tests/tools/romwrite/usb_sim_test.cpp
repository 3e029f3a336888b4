// The USB device class on the real stack below it: driver connection,
// stand-in driver, simulated oscilloscope.
#include <gtest/gtest.h>

#include "kernel/usb_vendor_specific_command.h"
#include "tests/support/sim_stack.h"
#include "tools/common/firmware_image.h"
#include "tools/romwrite/usb.h"

namespace {

// The image is IMAGE_WRITTEN_SIZE bytes (7168, as the checks below show). Adding i >> 8 shifts
// each 256-byte page, because i * 7 alone repeats every 256 bytes; a write that landed in the
// wrong page would go unnoticed without it.
std::vector<uint8_t> testImage() {
    std::vector<uint8_t> image(IMAGE_WRITTEN_SIZE);
    // For example, i = 0x123 gives 2037 + 1 = 2038, stored as 0xF6.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // The leading 0xB2 is the first byte the window program's file check requires.
    image[0] = 0xB2;
    return image;
}

TEST(UsbOnSimulatedScope, OpenSendsD0AndTheResetPulses) {
    test::SimStack stack;
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    const auto seen = stack.scope().transfers();
    // D0 plus the 13 reset writes whose bytes make up the port log.
    ASSERT_EQ(seen.size(), 14u);
    EXPECT_EQ(seen[0].setup, (windrvr::UsbSetup{0x40, 0xD0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(stack.scope().portLog(),
              (std::vector<uint8_t>{0, 254, 0, 253, 0, 251, 0, 247, 0, 239, 0, 223, 0}));
    // The device sees wLength = the byte sent, not the 1 the packet had.
    EXPECT_EQ(seen[1].setup, (windrvr::UsbSetup{0x40, 0xB5, 0, 0, 0, 0, 1, 0}));
}

TEST(UsbOnSimulatedScope, WholeImageOneByteAtATime) {
    test::SimStack stack;
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    // The log is cleared after open, so transfer index and EEPROM address are the same number
    // below.
    stack.scope().clearLog();
    const auto image = testImage();
    for (uint16_t a = 0; a < image.size(); ++a) ASSERT_TRUE(usb.writeEeprom(&image[a], a, 1, 500));
    const auto eeprom = stack.scope().eeprom();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), eeprom.begin()));
    // Address 7168 is still 0xFF: nothing was written past the image.
    EXPECT_EQ(eeprom[7168], 0xFF);
    const auto seen = stack.scope().transfers();
    // Exactly one transfer per byte, with no retries or extra requests.
    ASSERT_EQ(seen.size(), 7168u);
    // D1 at address 0x0123: wValue is the address, wLength the one byte sent.
    EXPECT_EQ(seen[0x123].setup, (windrvr::UsbSetup{0x40, 0xD1, 0x23, 0x01, 0, 0, 1, 0}));
    // The data stage carries the single image byte.
    EXPECT_EQ(seen[0x123].data, std::vector<uint8_t>{image[0x123]});

    uint8_t block[64];
    // The read address must be above 0; 0x1000 reads back a 64-byte block from the middle of the
    // image.
    ASSERT_TRUE(usb.readEeprom(block, 0x1000, 500));
    EXPECT_TRUE(std::equal(block, block + 64, image.begin() + 0x1000));
}

// The command line's path: writes and reads in one queue, in order, as the
// vendor request layer's D1 and C7 with the address in wValue; the layer's
// process-wide packets stay as they were.
TEST(UsbOnSimulatedScope, AQueueMixesWritesAndReadsInOrder) {
    test::SimStack stack;
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    stack.scope().clearLog();
    std::vector<uint8_t> bytes = {0x11, 0x22, 0x33};
    // Both read targets start as 0xA5, so a read that fills nothing would fail the checks.
    std::vector<uint8_t> before(64, 0xA5), after(64, 0xA5);
    // Each read's span is its 64-byte vector; the second write sends two bytes, to 0x125 and
    // 0x126, in one request.
    const std::vector<EepromRequest> requests = {
        {EepromRequest::read, 0x0123, before},
        {EepromRequest::write, 0x0124, {&bytes[0], 1}},
        {EepromRequest::write, 0x0125, {&bytes[1], 2}},
        {EepromRequest::read, 0x0123, after},
    };
    std::vector<size_t> order;
    // The callback gets the index of each request as it completes, which gives the order checked
    // below; the first member of the options is left default.
    const windrvr::QueueOutcome outcome = usb.queueEeprom(
        requests, {{}, [&](size_t i, const windrvr::ControlResult&) { order.push_back(i); }}, 500);
    EXPECT_TRUE(outcome.complete(4));
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
    // The first read runs before any write and sees the erased 0xFF.
    EXPECT_EQ(before, std::vector<uint8_t>(64, 0xFF));
    // The second read at 0x123 runs after both writes: 0x123 is untouched, 0x124 to 0x126 hold the
    // three bytes, and 0x127 is untouched.
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 5),
              (std::vector<uint8_t>{0xFF, 0x11, 0x22, 0x33, 0xFF}));
    const auto seen = stack.scope().transfers();
    // Four transfers for four requests: the two-byte write goes out as one request.
    ASSERT_EQ(seen.size(), 4u);
    // Reads ask for 0x40, the 64 bytes each target holds.
    EXPECT_EQ(seen[0].setup, (windrvr::UsbSetup{0xC0, 0xC7, 0x23, 0x01, 0, 0, 0x40, 0}));
    EXPECT_EQ(seen[1].setup, (windrvr::UsbSetup{0x40, 0xD1, 0x24, 0x01, 0, 0, 1, 0}));
    EXPECT_EQ(seen[2].setup, (windrvr::UsbSetup{0x40, 0xD1, 0x25, 0x01, 0, 0, 2, 0}));
    // The queue's 500 timeout is handed to every transfer.
    for (const auto& t : seen) EXPECT_EQ(t.timeoutMs, 500u);
    // The shared packets keep wValue 0 and wLength 0x40 after the queue.
    EXPECT_EQ(s_setupD1, (SetupPacket{0x40, 0xD1, 0, 0, 0, 0, 0x40, 0}));
    EXPECT_EQ(s_setupC7, (SetupPacket{0xC0, 0xC7, 0, 0, 0, 0, 0x40, 0}));

    // Unplugged: the first write fails, and nothing after it is sent.
    sim::Faults faults;
    // unplugAfter at the current count makes the very next transfer find the device gone.
    faults.unplugAfter = stack.scope().transferCount();
    stack.scope().setFaults(faults);
    const windrvr::QueueOutcome unplugged = usb.queueEeprom(requests, {}, 500);
    // done 0 and sent 1: the first write went out and failed, and the three requests after it were
    // never sent.
    EXPECT_EQ(unplugged.done, 0u);
    ASSERT_TRUE(unplugged.failure);
    EXPECT_EQ(unplugged.sent, 1u);
}

TEST(UsbOnSimulatedScope, UnpluggedHalfwayEveryLaterWriteFails) {
    test::SimStack stack;
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    const long afterOpen = stack.scope().transferCount();
    sim::Faults faults;
    // 3584 is half of 7168, so addresses 0 to 3583 are written before the unplug.
    faults.unplugAfter = afterOpen + 3584;
    stack.scope().setFaults(faults);
    const auto image = testImage();
    int failed = 0;
    for (uint16_t a = 0; a < image.size(); ++a)
        if (!usb.writeEeprom(&image[a], a, 1, 500)) {
            EXPECT_GE(a, 3584);
            ++failed;
        }
    // All 3584 writes after the unplug fail, each at address 3584 or later, as the check inside
    // the loop ensures.
    EXPECT_EQ(failed, 7168 - 3584);
    const auto eeprom = stack.scope().eeprom();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 3584, eeprom.begin()));
    EXPECT_EQ(eeprom[3584], 0xFF);
    usb.close();
    // After close no handle is left open, even after thousands of failed writes.
    EXPECT_EQ(win32::openHandleCount(), 0);
}

TEST(UsbOnSimulatedScope, OpenFailures) {
    {
        // A stack with no scope: open fails.
        test::SimStack stack(0);
        USB usb;
        EXPECT_FALSE(usb.open(_HW2, 1));
    }
    {
        // With five scopes open fails, and the first scope sees no transfer.
        test::SimStack stack(5);
        USB usb;
        EXPECT_FALSE(usb.open(_HW2, 1));
        EXPECT_TRUE(stack.scope(0).transfers().empty());
    }
    {
        test::SimStack stack;
        sim::Faults faults;
        faults.refuseD0 = true;
        stack.scope().setFaults(faults);
        USB usb;
        EXPECT_FALSE(usb.open(_HW2, 1));
        // A refused D0 stops the open before any reset write reaches the port.
        EXPECT_TRUE(stack.scope().portLog().empty());
    }
    {
        // Product 0x0011 is opened, while 0x0002 on the libusb bus is not.
        test::SimStack stack(1, 0x0011);
        USB usb;
        EXPECT_TRUE(usb.open(_HW2, 1));
    }
    // Every stack and USB object above has been destroyed, and no handle is left open.
    EXPECT_EQ(win32::openHandleCount(), 0);
}

}  // namespace
