// The USB device class on the real stack below it: driver connection,
// stand-in driver, simulated oscilloscope.
#include <gtest/gtest.h>

#include "tests/support/sim_stack.h"
#include "tools/common/firmware_image.h"
#include "tools/romwrite/usb.h"

namespace {

std::vector<uint8_t> testImage() {
    std::vector<uint8_t> image(IMAGE_WRITTEN_SIZE);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    image[0] = 0xB2;
    return image;
}

TEST(UsbOnSimulatedScope, OpenSendsD0AndTheResetPulses) {
    test::SimStack stack;
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    const auto seen = stack.scope().transfers();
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
    stack.scope().clearLog();
    const auto image = testImage();
    for (uint16_t a = 0; a < image.size(); ++a) ASSERT_TRUE(usb.writeEeprom(&image[a], a, 1, 500));
    const auto eeprom = stack.scope().eeprom();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), eeprom.begin()));
    EXPECT_EQ(eeprom[7168], 0xFF);
    const auto seen = stack.scope().transfers();
    ASSERT_EQ(seen.size(), 7168u);
    // D1 at address 0x0123: wValue is the address, wLength the one byte sent.
    EXPECT_EQ(seen[0x123].setup, (windrvr::UsbSetup{0x40, 0xD1, 0x23, 0x01, 0, 0, 1, 0}));
    EXPECT_EQ(seen[0x123].data, std::vector<uint8_t>{image[0x123]});

    uint8_t block[64];
    ASSERT_TRUE(usb.readEeprom(block, 0x1000, 500));
    EXPECT_TRUE(std::equal(block, block + 64, image.begin() + 0x1000));
}

TEST(UsbOnSimulatedScope, UnpluggedHalfwayEveryLaterWriteFails) {
    test::SimStack stack;
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    const long afterOpen = stack.scope().transferCount();
    sim::Faults faults;
    faults.unplugAfter = afterOpen + 3584;
    stack.scope().setFaults(faults);
    const auto image = testImage();
    int failed = 0;
    for (uint16_t a = 0; a < image.size(); ++a)
        if (!usb.writeEeprom(&image[a], a, 1, 500)) {
            EXPECT_GE(a, 3584);
            ++failed;
        }
    EXPECT_EQ(failed, 7168 - 3584);
    const auto eeprom = stack.scope().eeprom();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 3584, eeprom.begin()));
    EXPECT_EQ(eeprom[3584], 0xFF);
    usb.close();
    EXPECT_EQ(win32::openHandleCount(), 0);
}

TEST(UsbOnSimulatedScope, OpenFailures) {
    {
        test::SimStack stack(0);
        USB usb;
        EXPECT_FALSE(usb.open(_HW2, 1));
    }
    {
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
        EXPECT_TRUE(stack.scope().portLog().empty());
    }
    {
        test::SimStack stack(1, 0x0011);
        USB usb;
        EXPECT_TRUE(usb.open(_HW2, 1));
    }
    EXPECT_EQ(win32::openHandleCount(), 0);
}

}  // namespace
