/*
 * Drives the USB class against a recording driver that logs each driver request as a 48-byte
 * record plus its data stage. The tests read those records at fixed offsets: the setup packet sits
 * in bytes 32 to 39, the timeout at 24, the byte count at 20. The UsbDevice fixture opens the
 * device in SetUp and then clears the request log and the recorded sleeps, so each test sees only
 * what its own calls send. The global s_relayState carries the relay state from one setRelays call
 * to the next, which is why SetUp resets it. Failures are read back from the error stack, and
 * precondition asserts are checked with death tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kernel/tarvic7_error.h"
#include "kernel/usb_vendor_specific_command.h"
#include "tests/support/error_stack.h"
#include "tests/support/failing_new.h"
#include "tests/support/recording_driver.h"
#include "tools/romwrite/usb.h"

namespace {

using test::hexBytes;

// A USB object opened on the recording driver; what follows the open is
// what a test looks at.
class UsbDevice : public ::testing::Test {
protected:
    // The error stack is cleared first so codes from an earlier test do not show in this one.
    void SetUp() override {
        test::clearErrorStack();
        // Relay cases start from state 0x00 unless they set another.
        s_relayState = 0;
        driver->scanIds[1] = {1};
        ASSERT_TRUE(usb.open(_HW2, 1));
        // The log is cleared after open, so the D0 and the reset writes never show in transfers().
        driver->requests.clear();
        sleeps.clear();
    }

    // Setup packets of the transfers sent since the last call.
    std::vector<test::IoRequest> transfers() {
        // Only transfer requests are returned, but the whole log is cleared, so requests of other
        // codes since the last call are dropped too.
        auto out = driver->requestsWithCode(IOCTL_WD_USB_TRANSFER);
        driver->requests.clear();
        return out;
    }

    // The bytes written to the output port since the last call.
    std::vector<uint8_t> portWrites() {
        std::vector<uint8_t> out;
        for (const auto& t : transfers()) {
            // Byte 33 is the request byte of the setup packet starting at 32; every port write
            // must be request 0xB5.
            EXPECT_EQ(t.record[33], 0xB5);
            EXPECT_EQ(loadLe32(t.record.data() + 24), 500u) << "timeout handed on";
            // The data stages are joined in order, which is the sequence the relay table's hex
            // strings describe.
            out.insert(out.end(), t.data.begin(), t.data.end());
        }
        return out;
    }



    test::InstalledRecordingDriver driver;
    test::SleepRecorder sleeps;
    USB usb;
};

TEST(UsbOpen, SendsD0ThenTheThirteenResetWrites) {
    test::InstalledRecordingDriver driver;
    test::SleepRecorder sleeps;
    driver->scanIds[1] = {1};
    // A nonzero relay state before open shows that open leaves it alone.
    s_relayState = 0x15;
    USB usb;
    ASSERT_TRUE(usb.open(_HW2, 1));
    EXPECT_EQ(usb.d_hwVersion, 2);
    EXPECT_EQ(usb.d_bufferSize, 1);
    // Version 2 lengths: 19 for the B1/B3 block, 23 for C4, 3 for B2.
    EXPECT_EQ(usb.p_command->d_lenB1B3, 19);
    EXPECT_EQ(usb.p_command->d_lenC4, 23);
    EXPECT_EQ(usb.p_command->d_lenB2, 3);
    const auto t = driver->requestsWithCode(IOCTL_WD_USB_TRANSFER);
    ASSERT_EQ(t.size(), 14u);
    EXPECT_EQ(std::vector<uint8_t>(t[0].record.begin() + 32, t[0].record.begin() + 40),
              hexBytes("40 D0 00 00 00 00 00 00"));
    EXPECT_EQ(loadLe32(t[0].record.data() + 24), 500u);
    std::vector<uint8_t> port;
    for (size_t i = 1; i < t.size(); ++i) {
        EXPECT_EQ(loadLe32(t[i].record.data() + 24), 500u);
        port.insert(port.end(), t[i].data.begin(), t[i].data.end());
    }
    EXPECT_EQ(port, (std::vector<uint8_t>{0, 254, 0, 253, 0, 251, 0, 247, 0, 239, 0, 223, 0}));
    // 13 sleeps of 20, one for each reset write.
    EXPECT_EQ(sleeps.sleeps(), std::vector<DWORD>(13, 20));
    EXPECT_EQ(s_relayState, 0x15) << "opening keeps the relay state";
}

TEST(UsbOpen, RefusedD0LeavesItHalfOpenUntilClose) {
    test::InstalledRecordingDriver driver;
    test::SleepRecorder sleeps;
    driver->scanIds[1] = {1};
    driver->failTransfers();
    USB usb;
    // D0 fails: open returns false but keeps p_command and its one handle until close.
    EXPECT_FALSE(usb.open(_HW2, 1));
    EXPECT_NE(usb.p_command, nullptr);
    EXPECT_EQ(driver->requestsWithCode(IOCTL_WD_USB_TRANSFER).size(), 1u) << "no reset writes";
    EXPECT_EQ(win32::openHandleCount(), 1);
    usb.close();
    EXPECT_EQ(usb.p_command, nullptr);
    EXPECT_EQ(win32::openHandleCount(), 0);
    // The check below counts a single unregister across both close calls.
    usb.close();  // a second close releases nothing
    EXPECT_EQ(driver->requestsWithCode(IOCTL_WD_USB_UNREGISTER).size(), 1u);
}

TEST(UsbOpen, OpeningAgainReleasesTheEarlierConnection) {
    test::InstalledRecordingDriver driver;
    test::SleepRecorder sleeps;
    driver->scanIds[1] = {1};
    USB usb;
    // Three opens leave one handle open and send two unregisters: each open after the first
    // releases the previous connection.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(usb.open(_HW2, 1));
    EXPECT_EQ(win32::openHandleCount(), 1);
    EXPECT_EQ(driver->requestsWithCode(IOCTL_WD_USB_UNREGISTER).size(), 2u);
}

TEST(UsbOpen, DestructionClosesTheDevice) {
    test::InstalledRecordingDriver driver;
    test::SleepRecorder sleeps;
    driver->scanIds[1] = {1};
    {
        USB usb;
        ASSERT_TRUE(usb.open(_HW2, 1));
    }
    EXPECT_EQ(win32::openHandleCount(), 0);
    EXPECT_EQ(driver->requestsWithCode(IOCTL_WD_USB_UNREGISTER).size(), 1u);
}

// Every device operation on an object without a connection: false (or -1),
// nothing sent, nothing recorded, no pointer followed.
TEST(UsbClosed, EveryOperationWithoutAConnectionFailsAndSendsNothing) {
    test::InstalledRecordingDriver driver;
    test::clearErrorStack();
    USB usb;
    ASSERT_TRUE(usb.allocBuffer(4));  // what the bulk read needs before it looks further
    uint8_t block[64] = {};
    uint8_t byte = 0x77;
    // readC0 on a closed object stores 1 in its output, while readC5 and readC6 leave byte at
    // 0x77.
    int32_t failed = 0;
    const std::pair<const char*, std::function<bool()>> operations[] = {
        {"writePort", [&] { return usb.writePort(0, 500); }},
        {"readDataBuffer", [&] { return usb.readDataBuffer(500); }},
        {"writeRegsB1", [&] { return usb.writeRegsB1(block, 500); }},
        {"writeRegsB3", [&] { return usb.writeRegsB3(block, 500); }},
        {"readRegsC4", [&] { return usb.readRegsC4(block, 500); }},
        {"writeRegsB2", [&] { return usb.writeRegsB2(block, 500); }},
        {"readRegC5", [&] { return usb.readRegC5(&byte, 500); }},
        {"writeRegB4", [&] { return usb.writeRegB4(0, 500); }},
        {"writeEeprom", [&] { return usb.writeEeprom(block, 1, 1, 500); }},
        {"readEeprom", [&] { return usb.readEeprom(block, 1, 500); }},
        {"commandD0", [&] { return usb.commandD0(500); }},
        {"readC6", [&] { return usb.readC6(&byte, 500); }},
        {"readC0", [&] { return usb.readC0(&failed, 500); }},
        {"commandB6", [&] { return usb.commandB6(500); }},
        {"queueEeprom", [&] {
             const EepromRequest write{EepromRequest::write, 1, {block, 1}};
             return usb.queueEeprom(std::span(&write, 1), {}, 500).complete(1);
         }},
    };
    // Each operation must return false; for queueEeprom, that means the queue did not complete its
    // one request.
    for (const auto& [name, operation] : operations) EXPECT_FALSE(operation()) << name;
    EXPECT_EQ(byte, 0x77);
    EXPECT_EQ(failed, 1);
    // Without a connection the pipe calls return -1; with one they return 0 on failure and nonzero
    // on success.
    EXPECT_EQ(usb.resetDataPipe(), -1);
    EXPECT_EQ(usb.haltDataPipe(), -1);
    // setHwVersion needs no connection: version 3 sets d_regLenA to 21, where version 2 gives 19.
    usb.setHwVersion(_HW3);
    EXPECT_EQ(usb.d_regLenA, 21);
    EXPECT_TRUE(driver->requests.empty());
    // Neither the driver nor the error stack saw anything.
    EXPECT_TRUE(test::recordedCodes().empty());
}

// A buffer that cannot be had: open fails before the driver is touched.
TEST(UsbOpen, FailsWhenTheBufferCannotBeAllocated) {
    test::InstalledRecordingDriver driver;
    driver->scanIds[1] = {1};
    test::clearErrorStack();
    USB usb;
    {
        // Array new fails only inside this scope. Open then stops with both pointers null, no
        // driver request, and the single code 1.
        test::FailingArrayNew failing;
        EXPECT_FALSE(usb.open(_HW2, 1));
    }
    EXPECT_EQ(usb.p_buffer, nullptr);
    EXPECT_EQ(usb.p_command, nullptr);
    EXPECT_TRUE(driver->requests.empty());
    EXPECT_EQ(test::recordedCodes(), std::vector<int>{1});
}

// From 0x00 unless the case says otherwise.
struct RelayCase {
    uint8_t from;
    uint8_t to;
    const char* written;
};

class UsbRelays : public UsbDevice, public ::testing::WithParamInterface<RelayCase> {};

// Each case sets the starting state, changes to the target, and checks the port bytes and the
// stored state.
TEST_P(UsbRelays, PulseSequence) {
    const RelayCase& c = GetParam();
    s_relayState = c.from;
    EXPECT_TRUE(usb.setRelays(c.to, 500));
    EXPECT_EQ(portWrites(), hexBytes(c.written));
    EXPECT_EQ(s_relayState, c.to);
}

// One row per transition. An empty string means no port write at all, as in 0x15 to 0x15, where
// from and to are equal.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbRelays,
    ::testing::Values(RelayCase{0x00, 0x01, "00 01 00"}, RelayCase{0x01, 0x00, "00 FE 00"},
                      RelayCase{0x02, 0x00, "00 F9 00"}, RelayCase{0x00, 0x02, "00 06 00"},
                      RelayCase{0x00, 0x04, "00 F9 00 04 00"}, RelayCase{0x00, 0x06, "00 00"},
                      RelayCase{0x00, 0x08, "00 08 00"}, RelayCase{0x08, 0x00, "00 F7 00"},
                      RelayCase{0x10, 0x00, "00 CF 00"}, RelayCase{0x00, 0x10, "00 30 00"},
                      RelayCase{0x30, 0x20, "00 CF 00 20 00"}, RelayCase{0x00, 0x30, "00 00"},
                      RelayCase{0x06, 0x00, "00 F9 00"},
                      RelayCase{0x00, 0x3F, "00 01 00  00 00  00 08 00  00 00"},
                      RelayCase{0x15, 0x15, ""}, RelayCase{0xC0, 0x00, ""}));

// With every transfer failing, setRelays still returns true, stores 0x3F and records no code;
// resetRelays also returns true and leaves the state at 0x3F.
TEST_F(UsbDevice, RelaysRecordTheStateEvenWhenEveryWriteFails) {
    driver->failTransfers();
    EXPECT_TRUE(usb.setRelays(0x3F, 500));
    EXPECT_EQ(s_relayState, 0x3F);
    EXPECT_TRUE(usb.resetRelays(500));
    EXPECT_EQ(s_relayState, 0x3F);
    EXPECT_TRUE(test::recordedCodes().empty());
}

TEST_F(UsbDevice, ResetRelaysKeepsTheStateForTheNextChange) {
    ASSERT_TRUE(usb.setRelays(0x02, 500));
    ASSERT_TRUE(usb.resetRelays(500));
    // This drops the bytes of the two calls above, so the next check sees only the change to 0x00.
    portWrites();
    ASSERT_TRUE(usb.setRelays(0x00, 500));
    // These are the same bytes as the table's 0x02 to 0x00 row, so resetRelays left the stored
    // state at 0x02.
    EXPECT_EQ(portWrites(), hexBytes("00 F9 00"));
}

TEST_F(UsbDevice, RegisterBlockFlagByteByVersion) {
    uint8_t block[21];
    std::memset(block, 0xEE, sizeof(block));
    ASSERT_TRUE(usb.writeRegsB1(block, 500));
    // The flag is written into the caller's own block: index 18 for version 2, with 19 bytes sent
    // and index 20 untouched.
    EXPECT_EQ(block[18], 1);
    EXPECT_EQ(block[20], 0xEE);
    auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].data.size(), 19u);
    EXPECT_EQ(t[0].data[18], 1);

    usb.setHwVersion(_HW3);
    EXPECT_EQ(s_setupB3[6], 21);
    std::memset(block, 0xEE, sizeof(block));
    ASSERT_TRUE(usb.writeRegsB3(block, 500));
    EXPECT_EQ(block[18], 0xEE);
    // Under version 3 the flag moves to index 20 and 21 bytes go out as B3, leaving index 18
    // untouched.
    EXPECT_EQ(block[20], 1);
    t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].data.size(), 21u);
    EXPECT_EQ(t[0].record[33], 0xB3);
    usb.setHwVersion(_HW2);
}

TEST_F(UsbDevice, FailuresRecordTheirCodes) {
    driver->failTransfers();
    uint8_t block[64] = {};
    uint8_t byte = 0x77;
    // A data size of 1 equals the one-byte buffer from open, so the bulk read gets past its size
    // precondition.
    usb.d_dataSize = 1;
    // Register block calls record code 6, C5 records 7 and the bulk read 8; the EEPROM, D0, B6 and
    // port calls fail without recording anything.
    const struct {
        const char* name;
        std::function<bool()> call;
        std::vector<int> codes;
    } cases[] = {
        {"B1", [&] { return usb.writeRegsB1(block, 500); }, {6}},
        {"B3", [&] { return usb.writeRegsB3(block, 500); }, {6}},
        {"C4", [&] { return usb.readRegsC4(block, 500); }, {6}},
        {"B2", [&] { return usb.writeRegsB2(block, 500); }, {6}},
        {"B4", [&] { return usb.writeRegB4(1, 500); }, {6}},
        {"C5", [&] { return usb.readRegC5(&byte, 500); }, {7}},
        {"bulk", [&] { return usb.readDataBuffer(500); }, {8}},
        {"D1", [&] { return usb.writeEeprom(block, 5, 1, 500); }, {}},
        {"C7", [&] { return usb.readEeprom(block, 5, 500); }, {}},
        {"D0", [&] { return usb.commandD0(500); }, {}},
        {"B6", [&] { return usb.commandB6(500); }, {}},
        {"B5", [&] { return usb.writePort(1, 500); }, {}},
    };
    for (const auto& c : cases) {
        // Cleared for each case so the codes of one call are not counted under the next.
        test::clearErrorStack();
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(test::recordedCodes(), c.codes) << c.name;
        if (!c.codes.empty()) {
            EXPECT_STREQ(g_errorStack.d_entries[0].d_file, "tools/romwrite/usb.cpp") << c.name;
        }
    }
}

// The count is the caller's: more than one byte goes out as one request
// with them all in its data stage, the packet as it stands.
TEST_F(UsbDevice, WriteEepromSendsTheCallersCount) {
    const uint8_t bytes[5] = {0xB2, 0x01, 0x02, 0x03, 0x04};
    ASSERT_TRUE(usb.writeEeprom(bytes, 0x0123, 5, 500));
    const auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    const uint8_t* record = t[0].record.data();
    // The setup still announces 0x40, the packet as it stands, while the record's count at offset
    // 20 carries the real 5.
    EXPECT_EQ(std::vector<uint8_t>(record + 32, record + 40), hexBytes("40 D1 23 01 00 00 40 00"));
    EXPECT_EQ(loadLe32(record + 8), 0u);  // host to device
    EXPECT_EQ(loadLe32(record + 20), 5u);
    EXPECT_EQ(loadLe32(record + 24), 500u);
    EXPECT_EQ(t[0].data, std::vector<uint8_t>(bytes, bytes + 5));
}

TEST_F(UsbDevice, ReadC6CopiesTheByteOnlyOnSuccess) {
    // The hook puts 0x42 in the transfer buffer and sets offsets 28 and 40 to 1; readC6 then
    // returns true and copies the byte.
    driver->onTransfer = [](std::span<uint8_t, 48> r) {
        *loadBufferAddress(r.data()) = 0x42;
        storeLe32(r.data() + 28, 1);
        storeLe32(r.data() + 40, 1);
    };
    uint8_t value = 0;
    EXPECT_TRUE(usb.readC6(&value, 500));
    EXPECT_EQ(value, 0x42);
    // With offset 40 at 0 the call fails, and the 0x99 in the buffer never reaches value.
    driver->onTransfer = [](std::span<uint8_t, 48> r) {
        *loadBufferAddress(r.data()) = 0x99;
        storeLe32(r.data() + 40, 0);
    };
    EXPECT_FALSE(usb.readC6(&value, 500));
    EXPECT_EQ(value, 0x42);
}

TEST_F(UsbDevice, DirectDriverRequests) {
    ASSERT_TRUE(usb.commandB6(500));
    auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(t[0].record.begin() + 32, t[0].record.begin() + 40),
              hexBytes("40 B6 00 00 00 00 00 00"));
    // B6 has no data stage: count 0 and a null buffer address.
    EXPECT_EQ(loadLe32(t[0].record.data() + 20), 0u);
    EXPECT_EQ(loadBufferAddress(t[0].record.data()), nullptr);

    EXPECT_NE(usb.resetDataPipe(), 0);
    EXPECT_NE(usb.haltDataPipe(), 0);
    t = transfers();
    ASSERT_EQ(t.size(), 2u);
    // Both pipe requests carry 0x82 at offset 4 and differ only at offset 12: 0 for reset, 1 for
    // halt.
    EXPECT_EQ(loadLe32(t[0].record.data() + 4), 0x82u);
    EXPECT_EQ(loadLe32(t[0].record.data() + 12), 0u);
    EXPECT_EQ(loadLe32(t[1].record.data() + 4), 0x82u);
    EXPECT_EQ(loadLe32(t[1].record.data() + 12), 1u);

    driver->failTransfers();
    // With failing transfers both return 0, unlike the -1 of a closed object.
    EXPECT_EQ(usb.resetDataPipe(), 0);
    EXPECT_EQ(usb.haltDataPipe(), 0);
}

TEST_F(UsbDevice, DataBufferReadGoesIntoTheBuffer) {
    usb.d_dataSize = 1;
    ASSERT_TRUE(usb.readDataBuffer(500));
    const auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    // The bulk read goes into p_buffer itself, for d_dataSize bytes.
    EXPECT_EQ(loadBufferAddress(t[0].record.data()), usb.p_buffer);
    EXPECT_EQ(loadLe32(t[0].record.data() + 20), 1u);
    EXPECT_EQ(loadLe32(t[0].record.data() + 4), 0x82u);
}

using UsbDeathTest = UsbDevice;

TEST_F(UsbDeathTest, PreconditionsNameTheirExpressionAndSource) {
    uint8_t block[64];
    // The first pattern also checks that the message names the source file ahead of the failed
    // expression.
    EXPECT_DEATH(usb.writeRegsB1(nullptr, 500), "tools/romwrite/usb.cpp.*reg_p != 0");
    EXPECT_DEATH(usb.writeRegsB3(nullptr, 500), "reg_p != 0");
    EXPECT_DEATH(usb.readRegsC4(nullptr, 500), "reg_p != 0");
    EXPECT_DEATH(usb.writeRegsB2(nullptr, 500), "reg_p != 0");
    EXPECT_DEATH(usb.writeEeprom(nullptr, 1, 1, 500), "file_p != 0");
    EXPECT_DEATH(usb.readEeprom(nullptr, 1, 500), "file_p != 0");
    // Address 0 is refused by readEeprom's own precondition, not by the device.
    EXPECT_DEATH(usb.readEeprom(block, 0, 500), "addr_ > 0");
    EXPECT_DEATH(
        {
            usb.d_dataSize = 2;
            usb.readDataBuffer(500);
        },
        "d_dataSize <= d_bufferSize");
    EXPECT_DEATH(
        {
            usb.close();
            usb.readDataBuffer(500);
        },
        "p_buffer != 0");
    EXPECT_DEATH(
        {
            usb.resizeBuffer(0);
            usb.close();
            usb.allocBuffer(0);
            usb.readDataBuffer(500);
        },
        "d_bufferSize > 0");
}

}  // namespace
