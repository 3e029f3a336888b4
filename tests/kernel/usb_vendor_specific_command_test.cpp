/*
 * Tests USBVendorSpecificCommand's vendor requests against an installed recording driver, with
 * pauses recorded. Each request becomes one control transfer built from a setup packet. Several of
 * these packets are shared statics whose length field open and setLengths rewrite, so g_atStart
 * copies them during static initialization. The fixture primes the driver's scan so open finds a
 * device, opens with lengths 19, 23, 3, and drops the requests open made. sent() then decodes each
 * recorded transfer and empties the record, so every check sees only the calls made since the last
 * one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/usb_vendor_specific_command.h"
#include "tests/support/recording_driver.h"

namespace {

using test::hexBytes;

// Holds the four packets whose length field open rewrites, as they were before any object existed.
struct Snapshot {
    SetupPacket b1, b2, b3, c4;
};
// Taken before any test runs and before any object exists.
const Snapshot g_atStart = {s_setupB1, s_setupB2, s_setupB3, s_setupC4};

// Turns a packet into a vector, so EXPECT_EQ can compare it with hexBytes and print both on a
// mismatch.
std::vector<uint8_t> bytes(const SetupPacket& p) { return {p.begin(), p.end()}; }

// The last two bytes are wLength in little-endian order: FF 00 is 255 before any open, 01 00 is
// one data byte, and 00 00 means D0 has no data stage. A first byte of 40 or C0 is a vendor
// request to or from the device.
TEST(SetupPackets, StartBytes) {
    EXPECT_EQ(bytes(g_atStart.b1), hexBytes("40 B1 00 00 00 00 FF 00"));
    EXPECT_EQ(bytes(g_atStart.b2), hexBytes("40 B2 00 00 00 00 FF 00"));
    EXPECT_EQ(bytes(g_atStart.b3), hexBytes("40 B3 00 00 00 00 FF 00"));
    EXPECT_EQ(bytes(g_atStart.c4), hexBytes("C0 C4 00 00 00 00 FF 00"));
    EXPECT_EQ(bytes(s_setupC0), hexBytes("C0 C0 00 00 00 00 01 00"));
    EXPECT_EQ(bytes(s_setupC5), hexBytes("C0 C5 00 00 00 00 01 00"));
    EXPECT_EQ(bytes(s_setupD0), hexBytes("40 D0 00 00 00 00 00 00"));
    EXPECT_EQ(bytes(s_setupC6), hexBytes("C0 C6 00 00 00 00 01 00"));
    EXPECT_EQ(bytes(s_setupB4), hexBytes("40 B4 00 00 00 00 01 00"));
    EXPECT_EQ(bytes(s_setupB5), hexBytes("40 B5 00 00 00 00 01 00"));
}

// Sent control transfers: setup packet, read flag, byte count, data stage.
struct Sent {
    std::vector<uint8_t> setup;
    // Nonzero for the device-to-host requests, which are the ones whose setup starts with C0 in
    // the table.
    uint32_t read;
    uint32_t count;
    // Whether the record carries a data buffer address; in the table, only D0 has none.
    bool buffer;
    std::vector<uint8_t> data;
};

class VendorRequests : public ::testing::Test {
protected:
    void SetUp() override {
        driver->scanIds[1] = {1};
        // Lengths 19, 23 and 3 appear in the packets as 13, 17 and 03.
        ASSERT_TRUE(command.open(19, 23, 3));
        // Clearing here leaves only the transfers made by the test body.
        driver->requests.clear();
    }

    // Reads fixed offsets of each 48-byte transfer record: the setup packet at 32 to 39, the read
    // flag at 8, the byte count at 20, and the buffer address. The requests are cleared before
    // returning.
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (const auto& r : driver->requestsWithCode(IOCTL_WD_USB_TRANSFER)) {
            const uint8_t* rec = r.record.data();
            out.push_back({std::vector<uint8_t>(rec + 32, rec + 40), loadLe32(rec + 8),
                           loadLe32(rec + 20), loadBufferAddress(rec) != nullptr, r.data});
        }
        driver->requests.clear();
        return out;
    }


    // Members are destroyed in reverse order, so command is closed while the recording driver is
    // still installed.
    test::InstalledRecordingDriver driver;
    test::SleepRecorder sleeps;
    USBVendorSpecificCommand command;
};

// open writes length A into B1 and B3 (19 is 0x13), B into C4 (23 is 0x17) and C into B2.
// setLengths(21, 25, 3) then gives 0x15 and 0x19.
TEST_F(VendorRequests, OpenPatchesTheLengthsAndSetLengthsRepatches) {
    EXPECT_EQ(bytes(s_setupB1), hexBytes("40 B1 00 00 00 00 13 00"));
    EXPECT_EQ(bytes(s_setupB3), hexBytes("40 B3 00 00 00 00 13 00"));
    EXPECT_EQ(bytes(s_setupC4), hexBytes("C0 C4 00 00 00 00 17 00"));
    EXPECT_EQ(bytes(s_setupB2), hexBytes("40 B2 00 00 00 00 03 00"));
    // 21 bytes cover the larger length that B3 sends after setLengths.
    uint8_t block[21] = {};
    ASSERT_TRUE(command.requestB1(block, 500, 0));
    EXPECT_EQ(sent()[0].count, 19u);

    command.setLengths(21, 25, 3);
    EXPECT_EQ(bytes(s_setupB1), hexBytes("40 B1 00 00 00 00 15 00"));
    EXPECT_EQ(bytes(s_setupB3), hexBytes("40 B3 00 00 00 00 15 00"));
    EXPECT_EQ(bytes(s_setupC4), hexBytes("C0 C4 00 00 00 00 19 00"));
    ASSERT_TRUE(command.requestB3(block, 500, 0));
    EXPECT_EQ(sent()[0].count, 21u);
    // Puts the shared packets back to the lengths open set, so this test's lengths do not outlive
    // it.
    command.setLengths(19, 23, 3);
}

// Each request must make exactly one transfer. D1 puts its address 0x0123 in wValue as 23 01 and
// moves its count of 1 while wLength reads 0x40. C7 puts 0x1000 in wValue as 00 10 and moves 64
// bytes. D0 alone has no data buffer.
TEST_F(VendorRequests, EachRequestIsOneTransferAsTabled) {
    uint8_t block[64] = {};
    uint8_t byte = 0;
    const struct {
        const char* name;
        std::function<bool()> call;
        const char* setup;
        uint32_t read;
        uint32_t count;
        bool buffer;
    } cases[] = {
        {"B1", [&] { return command.requestB1(block, 500, 0); }, "40 B1 00 00 00 00 13 00", 0, 19, true},
        {"B3", [&] { return command.requestB3(block, 500, 0); }, "40 B3 00 00 00 00 13 00", 0, 19, true},
        {"B2", [&] { return command.requestB2(block, 500, 0); }, "40 B2 00 00 00 00 03 00", 0, 3, true},
        {"C4", [&] { return command.requestC4(block, 500, 0); }, "C0 C4 00 00 00 00 17 00", 1, 23, true},
        {"C5", [&] { return command.requestC5(&byte, 500, 0); }, "C0 C5 00 00 00 00 01 00", 1, 1, true},
        {"C6", [&] { return command.requestC6(&byte, 500, 0); }, "C0 C6 00 00 00 00 01 00", 1, 1, true},
        {"D0", [&] { return command.requestD0(500, 0); }, "40 D0 00 00 00 00 00 00", 0, 0, false},
        {"D1", [&] { return command.requestD1(block, 0x0123, 1, 500, 0); }, "40 D1 23 01 00 00 40 00", 0, 1, true},
        {"C7", [&] { return command.requestC7(block, 0x1000, 500, 0); }, "C0 C7 00 10 00 00 40 00", 1, 64, true},
        {"B4", [&] { return command.requestB4(0x5A, 500, 0); }, "40 B4 00 00 00 00 01 00", 0, 1, true},
        {"B5", [&] { return command.requestB5(0xFE, 500, 0); }, "40 B5 00 00 00 00 01 00", 0, 1, true},
    };
    // sent() clears the record, so the size check of 1 holds for each case separately.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.call()) << c.name;
        const auto s = sent();
        ASSERT_EQ(s.size(), 1u) << c.name;
        EXPECT_EQ(s[0].setup, hexBytes(c.setup)) << c.name;
        EXPECT_EQ(s[0].read, c.read) << c.name;
        EXPECT_EQ(s[0].count, c.count) << c.name;
        EXPECT_EQ(s[0].buffer, c.buffer) << c.name;
    }
    // D1 and C7 keep the wValue of their last call in the shared packets.
    EXPECT_EQ(bytes(s_setupD1), hexBytes("40 D1 23 01 00 00 40 00"));  // kept after the call
    EXPECT_EQ(bytes(s_setupC7), hexBytes("C0 C7 00 10 00 00 40 00"));
}

// The bytes the device receives must be exactly the caller's: the image byte for D1 and the value
// argument for B4 and B5.
TEST_F(VendorRequests, WriteDataStagesCarryTheCallersBytes) {
    uint8_t image[1] = {0xB2};
    ASSERT_TRUE(command.requestD1(image, 0, 1, 500, 0));
    EXPECT_EQ(sent()[0].data, hexBytes("B2"));
    ASSERT_TRUE(command.requestB4(0x5A, 500, 0));
    EXPECT_EQ(sent()[0].data, hexBytes("5A"));
    ASSERT_TRUE(command.requestB5(0xF7, 500, 0));
    EXPECT_EQ(sent()[0].data, hexBytes("F7"));
}

// requestC0 is true only when the transfer succeeds, one byte moves and that byte is 1. The out
// value is 1 only when the transfer itself failed, so an answer of 0 or 2, or no byte at all,
// reads as false with 0.
TEST_F(VendorRequests, C0TellsAFailedTransferFromAnotherAnswer) {
    const struct {
        bool transferOk;
        uint8_t answer;
        uint32_t moved;
        bool result;
        int32_t failed;
    } cases[] = {{true, 1, 1, true, 0}, {true, 0, 1, false, 0}, {true, 2, 1, false, 0},
                 {true, 1, 0, false, 0}, {false, 1, 1, false, 1}};
    for (const auto& c : cases) {
        driver->onTransfer = [&](std::span<uint8_t, 48> r) {
            // The answer byte is written only when a byte moved, so the empty case leaves the
            // buffer untouched.
            if (c.moved > 0) *loadBufferAddress(r.data()) = c.answer;
            storeLe32(r.data() + 28, c.moved);
            storeLe32(r.data() + 40, c.transferOk ? 1 : 0);
        };
        // Starting at -7 shows that the out value is written in every case, including success.
        int32_t failed = -7;
        EXPECT_EQ(command.requestC0(&failed, 500, 0), c.result) << int(c.answer);
        EXPECT_EQ(failed, c.failed);
    }
}

// C7 and C4 return true when only 3 of their 64 or 23 bytes arrive.
TEST_F(VendorRequests, ShortReadCountsAsSuccess) {
    driver->onTransfer = [](std::span<uint8_t, 48> r) {
        storeLe32(r.data() + 28, 3);
        storeLe32(r.data() + 40, 1);
    };
    uint8_t block[64];
    EXPECT_TRUE(command.requestC7(block, 0x40, 500, 0));
    EXPECT_TRUE(command.requestC4(block, 500, 0));
}

// Both B5 calls pause 20 ms, the failed one too. The failed D1 afterwards adds no pause.
TEST_F(VendorRequests, B5PausesTwentyMillisecondsAlsoAfterAFailure) {
    ASSERT_TRUE(command.requestB5(0x00, 500, 0));
    driver->failTransfers();
    EXPECT_FALSE(command.requestB5(0x00, 500, 0));
    EXPECT_EQ(sleeps.sleeps(), (std::vector<DWORD>{20, 20}));
    EXPECT_FALSE(command.requestD1(nullptr, 0, 0, 500, 0));
    EXPECT_EQ(sleeps.sleeps().size(), 2u);  // no other request pauses
}

// The pause paces what the device does with the byte: it follows the
// transfer.
TEST_F(VendorRequests, B5PausesAfterItsTransferNotBefore) {
    std::vector<size_t> transfersAtEachPause;
    // The hook records how many transfers exist each time a pause starts, so the counts 1 and 2
    // place each pause after its own transfer.
    win32::SleepHook previous = win32::setSleepHook([&](DWORD) {
        transfersAtEachPause.push_back(driver->requestsWithCode(IOCTL_WD_USB_TRANSFER).size());
    });
    command.requestB5(0x01, 500, 0);
    command.requestB5(0x02, 500, 0);
    // Puts back the hook this test replaced before the fixture tears down.
    win32::setSleepHook(previous);
    EXPECT_EQ(transfersAtEachPause, (std::vector<size_t>{1, 2}));
}

// The internal byte goes back to the caller whether or not the transfer
// succeeded: after a failure it is whatever the driver left there.
TEST_F(VendorRequests, C5HandsBackTheByteEvenOnFailure) {
    // On a failed transfer the driver leaves 0x44 in the internal byte, which must still reach the
    // caller's value.
    for (const uint32_t success : {1u, 0u}) {
        driver->onTransfer = [success](std::span<uint8_t, 48> r) {
            *loadBufferAddress(r.data()) = success ? 0x33 : 0x44;
            storeLe32(r.data() + wd_transfer::TRANSFERRED, success);
            storeLe32(r.data() + wd_transfer::SUCCESS, success);
        };
        uint8_t value = 0xA5;
        EXPECT_EQ(command.requestC5(&value, 500, 0), success == 1);
        EXPECT_EQ(value, success ? 0x33 : 0x44);
    }
}

// Destroying a command that was never opened must not open or call the driver.
TEST(VendorLifecycle, ObjectNeverOpenedTouchesNoDriver) {
    test::InstalledRecordingDriver driver;
    { USBVendorSpecificCommand command; }
    EXPECT_EQ(driver->opens, 0);
    EXPECT_TRUE(driver->requests.empty());
}

// With no scan answer primed, open fails. The driver handle must still be open, with a count of 1,
// and the packets must keep their lengths until the command's destruction closes the handle.
TEST(VendorLifecycle, FailedOpenKeepsTheConnectionAndDestructionClosesIt) {
    test::InstalledRecordingDriver driver;  // no device: the scan finds none
    const SetupPacket b1 = s_setupB1;
    {
        USBVendorSpecificCommand command;
        EXPECT_FALSE(command.open(21, 25, 3));
        EXPECT_NE(command.p_driver, nullptr);
        EXPECT_EQ(win32::openHandleCount(), 1);
        EXPECT_EQ(bytes(s_setupB1), bytes(b1));  // lengths not patched
    }
    EXPECT_EQ(win32::openHandleCount(), 0);
}

}  // namespace
