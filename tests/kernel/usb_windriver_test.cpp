/*
 * Tests the USBWinDriver connection against a recording driver whose scan ids, version and
 * refusals each test sets, and whose captured IOCTL records each test checks byte for byte. open()
 * sends a version query, a scan (then a second scan for product 0x11 if the first finds nothing),
 * and a register and reset per device; closing sends one unregister per slot. Every transfer and
 * every queue opens a handle of its own beside the connection's. Failures are checked through the
 * codes pushed on the global error stack and through the count of handles left open.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/tarvic7_error.h"
#include "kernel/usb_windriver.h"
#include "tests/support/error_stack.h"
#include "tests/support/recording_driver.h"

namespace {

using test::hexBytes;
using test::IoRequest;
using test::InstalledRecordingDriver;

class DriverConnection : public ::testing::Test {
protected:
    // Clearing the global error stack first keeps codes pushed by an earlier test out of this
    // test's recordedCodes() checks.
    void SetUp() override { test::clearErrorStack(); }


    // The recording driver each test configures and inspects through operator->: scan ids keyed by
    // product, refusals, the captured requests, and the open and close counts.
    InstalledRecordingDriver driver;
};

// The all-zero record that expected IOCTL payloads start from before their non-zero bytes are
// copied in.
std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// The connection's own handle and the one of every transfer are opened
// alike: read access, shared, overlapped.
TEST_F(DriverConnection, EveryOpenAsksForSharedReadAccessOverlapped) {
    // One device with scan id 0x77 under product 1, so open() succeeds and each transfer kind has
    // a registered device to address.
    driver->scanIds[1] = {0x77};
    {
        USBWinDriver connection;
        ASSERT_TRUE(connection.open());
        uint8_t setup[8] = {0x40, 0xD1};
        uint8_t byte = 0;
        // The results are ignored; this test only looks at the handles the calls open.
        connection.controlWrite(&byte, 1, setup, 500, 0);
        connection.controlRead(&byte, 1, setup, 500, 0);
        connection.bulkRead(&byte, 1, 500, 0);
        connection.haltPipe(0);
        connection.resetPipe(0x82, 0);
    }
    const win32::OpenRequest expected{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED};
    // Six opens: the connection's own handle from open() plus one for each of the five transfer
    // calls.
    ASSERT_EQ(driver->openRequests.size(), 6u);
    for (size_t i = 0; i < driver->openRequests.size(); ++i) {
        const win32::OpenRequest& r = driver->openRequests[i];
        EXPECT_EQ(r, expected) << "open " << i << ": access " << std::hex << r.access << ", share "
                               << r.shareMode << ", disposition " << r.disposition << ", flags "
                               << r.flags;
    }
}

TEST_F(DriverConnection, OpenSendsVersionScanRegisterResetInOrderWithExactRecords) {
    driver->scanIds[1] = {0x77};
    {
        USBWinDriver connection;
        ASSERT_TRUE(connection.open());
        EXPECT_EQ(connection.d_deviceCount, 1);
        EXPECT_EQ(connection.d_devices[0].scanId, 0x77u);
        // The recording driver gives each device handle 0x1000 plus its scan id: 0x1000 + 0x77 =
        // 0x1077.
        EXPECT_EQ(connection.d_devices[0].deviceHandle, 0x1077u);
        EXPECT_EQ(connection.d_devices[0].deviceInfo[0], 0x77);
        // deviceInfo counts up from the scan id, cut to 8 bits: byte 643 is 0x77 + 643 = 762,
        // stored as 250. Checking both the first byte and a far byte shows the whole block was
        // copied.
        EXPECT_EQ(connection.d_devices[0].deviceInfo[643], static_cast<uint8_t>(0x77 + 643));
    }
    const auto& r = driver->requests;
    // The fifth request, unregister, is sent by the destructor when the block above ends.
    ASSERT_EQ(r.size(), 5u);  // version, scan, register, reset, unregister (close)
    EXPECT_EQ(r[0].code, 0x95382443u);
    EXPECT_EQ(r[0].record, zeros(104));

    EXPECT_EQ(r[1].code, 0x953825A7u);
    auto scan = zeros(2056);
    // Only the first eight bytes of the 2056-byte scan record are set: 0x0DA8 and product 1, each
    // as a little-endian 32-bit value.
    const auto scanHead = hexBytes("A8 0D 00 00  01 00 00 00");
    std::copy(scanHead.begin(), scanHead.end(), scan.begin());
    EXPECT_EQ(r[1].record, scan);

    EXPECT_EQ(r[2].code, 0x953825A3u);
    auto reg = zeros(804);
    // The 804-byte register record carries only the scan id, 0x77, in its first byte.
    reg[0] = 0x77;
    EXPECT_EQ(r[2].record, reg);

    EXPECT_EQ(r[3].code, 0x953824FFu);
    // Reset carries just the 4-byte little-endian device handle 0x1077.
    EXPECT_EQ(r[3].record, hexBytes("77 10 00 00"));

    EXPECT_EQ(r[4].code, 0x953825C3u);
    auto unreg = zeros(804);
    const auto handle = hexBytes("77 10 00 00");
    // Unregister also uses an 804-byte record, but it puts the device handle at offset 16 rather
    // than at the start.
    std::copy(handle.begin(), handle.end(), unreg.begin() + 16);
    EXPECT_EQ(r[4].record, unreg);
    // Every request, including the unregister sent at close, went out while exactly one handle was
    // open.
    for (const IoRequest& q : r) EXPECT_EQ(q.openHandles, 1) << "the connection's own handle";
    EXPECT_EQ(driver->opens, 1);
    EXPECT_EQ(driver->closes, 1);
    EXPECT_TRUE(test::recordedCodes().empty());
}

// One row of the open() table: what the driver reports (version, whether it refuses the version
// query, scan ids for products 1 and 0x11, and the ids whose registration it refuses) and what
// must follow (result, recorded codes, and the number of scan, register and reset requests).
struct OpenCase {
    const char* name;
    uint32_t version;
    bool refuseVersion;
    std::vector<uint32_t> product1;
    std::vector<uint32_t> product11;
    std::vector<uint32_t> refused;
    bool opens;
    std::vector<int> codes;
    int scans;
    int registrations;
    int resets;
};

class DriverOpen : public DriverConnection, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DriverOpen, Outcome) {
    const OpenCase& c = GetParam();
    driver->version = c.version;
    driver->refuseVersion = c.refuseVersion;
    // An empty list leaves that product unset, so a scan for it finds nothing.
    if (!c.product1.empty()) driver->scanIds[1] = c.product1;
    if (!c.product11.empty()) driver->scanIds[0x11] = c.product11;
    for (uint32_t id : c.refused) driver->refuseRegister.insert(id);
    USBWinDriver connection;
    EXPECT_EQ(connection.open(), c.opens);
    EXPECT_EQ(test::recordedCodes(), c.codes);
    // Every entry pushed on the error stack must name kernel/usb_windriver.cpp as its file.
    for (int i = 0; i < g_errorStack.d_stackPointer; ++i)
        EXPECT_STREQ(g_errorStack.d_entries[i].d_file, "kernel/usb_windriver.cpp");
    EXPECT_EQ(driver->requestsWithCode(IOCTL_WD_USB_SCAN_DEVICES).size(), size_t(c.scans));
    EXPECT_EQ(driver->requestsWithCode(IOCTL_WD_USB_REGISTER).size(), size_t(c.registrations));
    EXPECT_EQ(driver->requestsWithCode(IOCTL_WD_USB_RESET_DEVICE).size(), size_t(c.resets));
}

// Version 522 opens and 521 fails with code 5; a refused version query also fails with code 5 even
// though version is 9999. Two empty scans give code 2. A second scan runs only when product 1
// finds nothing. Four devices open; five give code 3 before any registration. A refused second
// registration fails without a code, after two registrations and one reset.
INSTANTIATE_TEST_SUITE_P(
    Paths, DriverOpen,
    ::testing::Values(
        OpenCase{"Version522Passes", 522, false, {1}, {}, {}, true, {}, 1, 1, 1},
        OpenCase{"Version521Fails", 521, false, {1}, {}, {}, false, {5}, 0, 0, 0},
        OpenCase{"RefusedVersionQueryCountsAsZero", 9999, true, {1}, {}, {}, false, {5}, 0, 0, 0},
        OpenCase{"NoDevice", 522, false, {}, {}, {}, false, {2}, 2, 0, 0},
        OpenCase{"SecondScanFindsProduct11", 522, false, {}, {9}, {}, true, {}, 2, 1, 1},
        OpenCase{"NoSecondScanWhenFirstFinds", 522, false, {1}, {9}, {}, true, {}, 1, 1, 1},
        OpenCase{"FourDevices", 522, false, {1, 2, 3, 4}, {}, {}, true, {}, 1, 4, 4},
        OpenCase{"FiveDevices", 522, false, {1, 2, 3, 4, 5}, {}, {}, false, {3}, 1, 0, 0},
        OpenCase{"SecondRefusesRegistration", 522, false, {1, 2}, {}, {2}, false, {}, 1, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverConnection, SecondScanReusesTheRecordWithProduct11) {
    driver->scanIds[0x11] = {0x42};
    USBWinDriver connection;
    ASSERT_TRUE(connection.open());
    const auto scans = driver->requestsWithCode(IOCTL_WD_USB_SCAN_DEVICES);
    ASSERT_EQ(scans.size(), 2u);
    auto second = zeros(2056);
    // The second scan record matches the first except that the product value is 0x11.
    const auto head = hexBytes("A8 0D 00 00  11 00 00 00");
    std::copy(head.begin(), head.end(), second.begin());
    EXPECT_EQ(scans[1].record, second);
}

TEST_F(DriverConnection, DriverThatCannotBeOpenedRecordsOneAndSendsNothing) {
    // With the driver refusing to open, open() records code 1 and sends nothing.
    driver->refuseOpen = true;
    {
        USBWinDriver connection;
        EXPECT_FALSE(connection.open());
        EXPECT_EQ(connection.d_driverHandle, nullptr);
    }
    EXPECT_TRUE(driver->requests.empty());
    EXPECT_EQ(test::recordedCodes(), std::vector<int>{1});
    // No handle is left open, so the destructor had nothing to close.
    EXPECT_EQ(win32::openHandleCount(), 0);
}

TEST_F(DriverConnection, FourDevicesRegisteredAndResetInScanOrder) {
    driver->scanIds[1] = {11, 12, 13, 14};
    USBWinDriver connection;
    ASSERT_TRUE(connection.open());
    const auto regs = driver->requestsWithCode(IOCTL_WD_USB_REGISTER);
    const auto resets = driver->requestsWithCode(IOCTL_WD_USB_RESET_DEVICE);
    ASSERT_EQ(regs.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        // Registrations and resets follow the scan order 11..14, and each reset names 0x1000 plus
        // its id, e.g. 0x100B for id 11.
        EXPECT_EQ(loadLe32(regs[i].record.data()), 11 + i);
        EXPECT_EQ(loadLe32(resets[i].record.data()), 0x1000 + 11 + i);
        EXPECT_EQ(connection.d_devices[i].deviceHandle, 0x1000 + 11 + i);
    }
}

TEST_F(DriverConnection, RefusedSecondRegistrationLeavesFirstUntilClose) {
    driver->scanIds[1] = {1, 2};
    // Refusing id 2 leaves slot 0 with handle 0x1001 and slot 1 with 0; close still unregisters
    // both slots, the second with handle 0.
    driver->refuseRegister.insert(2);
    {
        USBWinDriver connection;
        EXPECT_FALSE(connection.open());
        EXPECT_EQ(connection.d_devices[0].deviceHandle, 0x1001u);
        EXPECT_EQ(connection.d_devices[1].deviceHandle, 0u);
    }
    const auto unregs = driver->requestsWithCode(IOCTL_WD_USB_UNREGISTER);
    ASSERT_EQ(unregs.size(), 2u);
    EXPECT_EQ(loadLe32(unregs[0].record.data() + 16), 0x1001u);
    EXPECT_EQ(loadLe32(unregs[1].record.data() + 16), 0u);
    EXPECT_EQ(win32::openHandleCount(), 0);
}

TEST_F(DriverConnection, CloseAfterFiveDevicesAddressesOnlyTheFourSlots) {
    // Five ids fail open with code 3 before any registration, yet close sends four unregisters:
    // one per slot, not one per device found.
    driver->scanIds[1] = {1, 2, 3, 4, 5};
    {
        USBWinDriver connection;
        EXPECT_FALSE(connection.open());
    }
    EXPECT_EQ(driver->requestsWithCode(IOCTL_WD_USB_UNREGISTER).size(), 4u);
}

// Destroying a connection that was never opened sends no request and closes no handle.
TEST_F(DriverConnection, CloseOfAConnectionNeverOpenedSendsNothing) {
    { USBWinDriver connection; }
    EXPECT_TRUE(driver->requests.empty());
    EXPECT_EQ(driver->closes, 0);
}

// Transfers: the 48-byte record, as it crosses DeviceIoControl.
class Transfers : public DriverConnection {
protected:
    // Each Transfers test starts with a connection open to one device, id 0x21 (handle 0x1021).
    void SetUp() override {
        DriverConnection::SetUp();
        driver->scanIds[1] = {0x21};
        ASSERT_TRUE(connection.open());
        // Clearing the log leaves only the request under test for lastTransfer's one-transfer
        // check.
        driver->requests.clear();
    }

    // The record sent, with the buffer address checked and then cleared.
    std::vector<uint8_t> lastTransfer(const void* buffer) {
        const auto transfers = driver->requestsWithCode(IOCTL_WD_USB_TRANSFER);
        EXPECT_EQ(transfers.size(), 1u);
        std::vector<uint8_t> record = transfers.back().record;
        // The record carries the caller's buffer address; once it has been checked, bytes 16..19
        // and 44..47 are zeroed so the expected hex can hold zeros there.
        EXPECT_EQ(loadBufferAddress(record.data()), buffer);
        std::memset(record.data() + 16, 0, 4);
        std::memset(record.data() + 44, 0, 4);
        // Cleared so the next call again finds exactly one transfer.
        driver->requests.clear();
        return record;
    }

    USBWinDriver connection;
};

TEST_F(Transfers, RecordsOfEveryKind) {
    const uint8_t setup[8] = {0x40, 0xD1, 0x23, 0x01, 0x00, 0x00, 0x40, 0x00};
    uint8_t byte = 0xB2;
    // Control transfers return the byte count moved: 1 here, and 64 for the read below.
    EXPECT_EQ(connection.controlWrite(&byte, 1, setup, 500, 0), 1);
    EXPECT_EQ(lastTransfer(&byte),
              hexBytes("21 10 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
                       "00 00 00 00  01 00 00 00  F4 01 00 00  00 00 00 00"
                       "40 D1 23 01  00 00 40 00  00 00 00 00  00 00 00 00"));

    const uint8_t read[8] = {0xC0, 0xC7, 0x00, 0x10, 0x00, 0x00, 0x40, 0x00};
    uint8_t block[64];
    EXPECT_EQ(connection.controlRead(block, 64, read, 500, 0), 64);
    EXPECT_EQ(lastTransfer(block),
              hexBytes("21 10 00 00  00 00 00 00  01 00 00 00  00 00 00 00"
                       "00 00 00 00  40 00 00 00  F4 01 00 00  00 00 00 00"
                       "C0 C7 00 10  00 00 40 00  00 00 00 00  00 00 00 00"));

    uint8_t samples[512];
    EXPECT_EQ(connection.bulkRead(samples, 512, 500, 0), 512);
    EXPECT_EQ(lastTransfer(samples),
              hexBytes("21 10 00 00  82 00 00 00  01 00 00 00  00 00 00 00"
                       "00 00 00 00  00 02 00 00  F4 01 00 00  00 00 00 00"
                       "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"));

    // haltPipe and resetPipe pass no buffer, so a null address is expected; their records differ
    // only in bytes 12..15, which are 01 for halt and 00 for reset.
    EXPECT_NE(connection.haltPipe(0), 0);
    EXPECT_EQ(lastTransfer(nullptr),
              hexBytes("21 10 00 00  82 00 00 00  00 00 00 00  01 00 00 00"
                       "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
                       "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"));

    EXPECT_NE(connection.resetPipe(0x82, 0), 0);
    EXPECT_EQ(lastTransfer(nullptr),
              hexBytes("21 10 00 00  82 00 00 00  00 00 00 00  00 00 00 00"
                       "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
                       "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"));
}

TEST_F(Transfers, EachOpensAndClosesAHandleOfItsOwn) {
    const int opens = driver->opens;
    const int closes = driver->closes;
    const uint8_t setup[8] = {0x40, 0xD0, 0, 0, 0, 0, 0, 0};
    connection.controlWrite(nullptr, 0, setup, 500, 0);
    connection.haltPipe(0);
    // Two calls add two opens and two closes, and each request was sent with two handles open: the
    // connection's and its own.
    EXPECT_EQ(driver->opens, opens + 2);
    EXPECT_EQ(driver->closes, closes + 2);
    for (const IoRequest& q : driver->requests) EXPECT_EQ(q.openHandles, 2);
    EXPECT_EQ(win32::openHandleCount(), 1);  // only the connection's own
}

TEST_F(Transfers, ResultComesFromTheSuccessFlag) {
    const struct {
        uint32_t success;
        uint32_t transferred;
        int32_t result;
    } cases[] = {{1, 0, 0}, {1, 7, 7}, {0, 7, -1}, {0, 0, -1}};
    const uint8_t setup[8] = {0xC0, 0xC4, 0, 0, 0, 0, 0x17, 0};
    for (const auto& c : cases) {
        // The hook writes the transferred count at byte 28 and the success flag at byte 40 of each
        // 48-byte record. A zero flag gives -1 even when 7 bytes are reported, and a set flag
        // returns the count, 0 included.
        driver->onTransfer = [&](std::span<uint8_t, 48> r) {
            storeLe32(r.data() + 28, c.transferred);
            storeLe32(r.data() + 40, c.success);
        };
        uint8_t buffer[23];
        EXPECT_EQ(connection.controlRead(buffer, 23, setup, 500, 0), c.result)
            << c.success << "/" << c.transferred;
        EXPECT_EQ(connection.bulkRead(buffer, 23, 500, 0), c.result);
    }
}

TEST_F(Transfers, WithoutADriverNothingIsSent) {
    // With the driver named WINDRVR unregistered, every call returns -1 before any record reaches
    // the recorder.
    win32::unregisterDriver("WINDRVR");
    const uint8_t setup[8] = {0x40, 0xB5, 0, 0, 0, 0, 1, 0};
    uint8_t byte = 0;
    EXPECT_EQ(connection.controlWrite(&byte, 1, setup, 500, 0), -1);
    EXPECT_EQ(connection.controlRead(&byte, 1, setup, 500, 0), -1);
    EXPECT_EQ(connection.bulkRead(&byte, 1, 500, 0), -1);
    EXPECT_EQ(connection.haltPipe(0), -1);
    EXPECT_EQ(connection.resetPipe(0x82, 0), -1);
    EXPECT_TRUE(driver->requests.empty());
}

// A queue: one 32-byte record on a handle of its own, naming the caller's
// requests, callbacks and outcome; a driver that leaves the outcome alone
// (or cannot be reached) leaves the first request failed, unsent.
TEST_F(Transfers, AQueueIsOneRecordNamingTheCallersObjects) {
    uint8_t byte = 0xB2;
    // Three identical control writes; the record gives their count, 3, after the device handle.
    const std::vector<windrvr::ControlRequest> requests(3, {{0x40, 0xD1, 0, 0, 0, 0, 0x40, 0}, {&byte, 1}, 500});
    const windrvr::QueueCallbacks callbacks;
    const int opens = driver->opens;
    const int closes = driver->closes;
    windrvr::QueueOutcome outcome = connection.controlQueue(requests, callbacks, 0);
    // The whole queue opens and closes a single handle, however many requests it holds.
    EXPECT_EQ(driver->opens, opens + 1);
    EXPECT_EQ(driver->closes, closes + 1);
    const auto queues = driver->requestsWithCode(IOCTL_WD_USB_QUEUE);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].size, 32u);
    EXPECT_EQ(queues[0].openHandles, 2) << "its own, beside the connection's";
    std::vector<uint8_t> record = queues[0].record;
    // The record holds the addresses of the caller's own request data and callbacks, as the
    // equality with requests.data() and &callbacks shows.
    EXPECT_EQ(loadAddress<const windrvr::ControlRequest>(&record[wd_queue::REQUESTS]), requests.data());
    EXPECT_EQ(loadAddress<const windrvr::QueueCallbacks>(&record[wd_queue::CALLBACKS]), &callbacks);
    EXPECT_NE(loadAddress<windrvr::QueueOutcome>(&record[wd_queue::OUTCOME]), nullptr);
    // Zeroing bytes 8..31 limits the comparison to the first eight bytes: the handle 0x1021 and
    // the count 3.
    std::memset(record.data() + 8, 0, 24);
    EXPECT_EQ(record, hexBytes("21 10 00 00  03 00 00 00  00 00 00 00  00 00 00 00"
                               "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"));
    // The recording driver leaves the outcome untouched, so nothing is done and the first
    // request's fate stays unsent.
    EXPECT_EQ(outcome.done, 0u);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->fate, windrvr::ControlResult::unsent);

    driver->requests.clear();
    win32::unregisterDriver("WINDRVR");
    // Without a driver, the queue sends nothing and still reports the first request as unsent.
    outcome = connection.controlQueue(requests, callbacks, 0);
    EXPECT_TRUE(driver->requests.empty());
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->fate, windrvr::ControlResult::unsent);
}

TEST(DriverIoControl, InvalidHandleSendsNothing) {
    InstalledRecordingDriver driver;
    uint8_t record[4] = {};
    // INVALID_HANDLE_VALUE is refused with -1. With a null handle and the last argument true, the
    // call fails when the driver cannot be opened. Neither case sends a record.
    EXPECT_EQ(driverIoControl(IOCTL_WD_USB_RESET_DEVICE, INVALID_HANDLE_VALUE, record, 4, false), -1);
    driver->refuseOpen = true;
    EXPECT_EQ(driverIoControl(IOCTL_WD_USB_RESET_DEVICE, nullptr, record, 4, true), -1);
    EXPECT_TRUE(driver->requests.empty());
}

}  // namespace
