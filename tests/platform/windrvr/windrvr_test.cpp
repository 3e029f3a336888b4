// The stand-in's own rules, beyond what every bus does: each request only
// with its own record size, refused records left as they were, refused
// transfers answered in the record, several buses in one scan.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>

#include "kernel/usb_windriver.h"
#include "platform/windrvr/bus_sim.h"
#include "platform/windrvr/windrvr.h"
#include "tests/platform/windrvr/bus_suite.h"
#include "tests/support/driver_records.h"
#include "tests/support/installed_driver.h"
#include "tests/support/sim_stack.h"

namespace {

// Buffers and records are filled with POISON before a call. Any byte the driver writes where it
// should not then differs from 0xA5.
constexpr uint8_t POISON = 0xA5;

// Opens the device path for each call and closes it afterwards, so tests share no handle. The open
// is checked with EXPECT because ASSERT cannot be used in a function that returns a value. The
// record goes in as input only, with no output buffer, so any answer must be written into the
// record itself. After a failure, GetLastError holds the reason.
BOOL ioControl(uint32_t code, void* record, DWORD size) {
    HANDLE h = CreateFileA("\\\\.\\WINDRVR", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    // The count of bytes returned is ignored; results are read from the record.
    const BOOL result = DeviceIoControl(h, code, record, size, nullptr, 0, &returned, nullptr);
    CloseHandle(h);
    return result;
}

// Fixes the vendor id, so each test only chooses the product it scans for.
std::vector<uint32_t> scan(uint16_t productId) { return test::scanIds(TARVIC7_VENDOR_ID, productId); }

// Only the first 16 bytes are cleared; the rest of the record stays POISON. The call's result is
// ignored, and the handle is read back from the record. A refused registration must therefore
// write 0 into the handle field: an untouched field would read 0xA5A5A5A5.
uint32_t registerId(uint32_t scanId) {
    std::vector<uint8_t> record(wd_register::SIZE, POISON);
    std::memset(record.data(), 0, 16);
    storeLe32(&record[wd_register::SCAN_ID], scanId);
    ioControl(IOCTL_WD_USB_REGISTER, record.data(), wd_register::SIZE);
    return loadLe32(&record[wd_register::DEVICE_HANDLE]);
}

struct Code {
    uint32_t code;
    size_t size;
};
// Each request code with the one record size it is accepted with; every other size must be
// refused.
constexpr Code CODES[] = {
    {IOCTL_WD_VERSION, 104},       {IOCTL_WD_USB_SCAN_DEVICES, 2056},
    {IOCTL_WD_USB_REGISTER, 804},  {IOCTL_WD_USB_UNREGISTER, 804},
    {IOCTL_WD_USB_TRANSFER, 48},   {IOCTL_WD_USB_RESET_DEVICE, 4},
    {IOCTL_WD_USB_QUEUE, 32},
};

// Each code is tried with the other codes' sizes and with one byte below and above its own. A
// listed size equal to its own, such as 48 for the transfer, is skipped. Every wrong size must
// fail with ERROR_INVALID_PARAMETER and leave all 4096 poisoned bytes as they were, including
// those past the size passed in.
TEST(StandIn, EachCodeOnlyWithItsOwnRecordSize) {
    test::SimStack stack;
    for (const Code& c : CODES) {
        for (size_t size : {size_t{0}, size_t{4}, size_t{48}, size_t{104}, size_t{804},
                            size_t{2056}, c.size - 1, c.size + 1}) {
            if (size == c.size) continue;
            std::vector<uint8_t> record(4096, POISON);
            EXPECT_FALSE(ioControl(c.code, record.data(), static_cast<DWORD>(size)))
                << std::hex << c.code << " size " << std::dec << size;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(record, std::vector<uint8_t>(4096, POISON));
        }
        // A null record is refused even at the right size. Only the failure is checked here, not
        // its error code.
        EXPECT_FALSE(ioControl(c.code, nullptr, static_cast<DWORD>(c.size)));
    }
}

// The transfer code's neighbours are passed a record of 48 bytes, the transfer's own size, so they
// can only be refused for their code. They fail with ERROR_INVALID_FUNCTION, not
// ERROR_INVALID_PARAMETER, and leave the record poisoned.
TEST(StandIn, UnknownCodesFailAndTouchNothing) {
    test::SimStack stack;
    // Neighbours of real codes, another method, another device type.
    for (uint32_t code : {0u, IOCTL_WD_VERSION + 4, IOCTL_WD_USB_TRANSFER - 4,
                          IOCTL_WD_USB_TRANSFER & ~3u, windriverCtlCode(0x966),
                          (0x9539u << 16) | (0x967u << 2) | 3u}) {
        std::vector<uint8_t> record(2056, POISON);
        EXPECT_FALSE(ioControl(code, record.data(), 48)) << std::hex << code;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        EXPECT_EQ(record, std::vector<uint8_t>(2056, POISON));
    }
    // None of these codes reached the simulated scope.
    EXPECT_TRUE(stack.scope().transfers().empty());
}

// Only the first 4 bytes, the version, may be written. The ASSERT in the loop stops at the first
// changed byte, so a bad record gives one failure, not hundreds.
TEST(StandIn, VersionIsItsOwnAndAtLeastTheOneNeeded) {
    test::SimStack stack;
    std::vector<uint8_t> record(wd_version::SIZE, POISON);
    EXPECT_TRUE(ioControl(IOCTL_WD_VERSION, record.data(), wd_version::SIZE));
    EXPECT_EQ(loadLe32(&record[wd_version::VERSION]), windrvr::DRIVER_VERSION);
    EXPECT_GE(windrvr::DRIVER_VERSION, MIN_WINDRIVER_VERSION);
    for (size_t i = 4; i < record.size(); ++i) ASSERT_EQ(record[i], POISON);
}

// Each count builds a fresh stack. The scan for the other product must find nothing, and the last
// stack, whose one device is product 2, checks the filter the other way round.
TEST(StandIn, ScanCountsZeroOneAndFiveDevices) {
    for (int count : {0, 1, 5}) {
        test::SimStack stack(count);
        const auto ids = scan(TARVIC7_PRODUCT_ID);
        EXPECT_EQ(ids.size(), static_cast<size_t>(count));
        EXPECT_TRUE(scan(TARVIC7_PRODUCT_ID_2).empty());
    }
    test::SimStack second(1, TARVIC7_PRODUCT_ID_2);
    EXPECT_TRUE(scan(TARVIC7_PRODUCT_ID).empty());
    EXPECT_EQ(scan(TARVIC7_PRODUCT_ID_2).size(), 1u);
}

// The vendor id is written as a 32-bit field. Setting bit 16 (0x10000 | vendor id) keeps the low
// 16 bits equal to the real vendor id, yet nothing matches. The call still succeeds, with a device
// count of 0.
TEST(StandIn, ScanWithWideIdentifiersFindsNothing) {
    test::SimStack stack;
    std::vector<uint8_t> record(wd_scan::SIZE, 0);
    storeLe32(&record[wd_scan::VENDOR_ID], 0x10000u | TARVIC7_VENDOR_ID);
    storeLe32(&record[wd_scan::PRODUCT_ID], TARVIC7_PRODUCT_ID);
    EXPECT_TRUE(ioControl(IOCTL_WD_USB_SCAN_DEVICES, record.data(), wd_scan::SIZE));
    EXPECT_EQ(loadLe32(&record[wd_scan::DEVICE_COUNT]), 0u);
}

// The bus is told to refuse to attach device 1. Its registration, and one for an id never scanned,
// both give handle 0, and only device 0 ends up attached.
TEST(StandIn, RefusedRegistrationGivesHandleZero) {
    test::SimStack stack(2);
    stack.bus().refuseAttach(1);
    const auto ids = scan(TARVIC7_PRODUCT_ID);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(registerId(ids[0]), 0u);
    EXPECT_EQ(registerId(ids[1]), 0u);
    EXPECT_EQ(registerId(0xDEAD), 0u);  // never scanned
    EXPECT_TRUE(stack.bus().attached(0));
    EXPECT_FALSE(stack.bus().attached(1));
}

// The zeroed record names handle 0, and the reset record names 0x77; neither was ever registered,
// so both calls fail.
TEST(StandIn, UnregisterAndResetOfAnUnknownHandleFail) {
    test::SimStack stack;
    std::vector<uint8_t> record(wd_register::SIZE, 0);
    EXPECT_FALSE(ioControl(IOCTL_WD_USB_UNREGISTER, record.data(), wd_register::SIZE));
    uint8_t reset[4] = {0x77, 0, 0, 0};
    EXPECT_FALSE(ioControl(IOCTL_WD_USB_RESET_DEVICE, reset, 4));
}

// Records the stand-in refuses without reaching the device: the request
// fails, the record says so, the caller's buffer is left alone.
struct BadTransfer {
    // Names the test instance, so it must be a valid identifier.
    const char* name;
    // Written into the transfer record's fields of the same names.
    uint32_t pipe, read, options, count;
    // When true, the record gets a null buffer address in place of the 8-byte buffer.
    bool nullBuffer;
    windrvr::UsbSetup setup;
    // When true, the record names the registered handle plus 100, which this stack never gave out.
    bool unknownHandle;
};

class StandInRefuses : public ::testing::TestWithParam<BadTransfer> {};

// Builds a full transfer record from one row. TRANSFERRED and SUCCESS are preset to a poison
// pattern, so the test can see that both are set to 0 on refusal. The log is cleared after
// registering, so only what this request sends is counted.
TEST_P(StandInRefuses, TheTransfer) {
    const BadTransfer& c = GetParam();
    test::SimStack stack;
    const uint32_t handle = registerId(scan(TARVIC7_PRODUCT_ID).at(0));
    stack.scope().clearLog();

    std::array<uint8_t, 8> buffer;
    buffer.fill(POISON);
    std::array<uint8_t, wd_transfer::SIZE> record{};
    storeLe32(&record[wd_transfer::DEVICE_HANDLE], c.unknownHandle ? handle + 100 : handle);
    storeLe32(&record[wd_transfer::PIPE], c.pipe);
    storeLe32(&record[wd_transfer::READ], c.read);
    storeLe32(&record[wd_transfer::OPTIONS], c.options);
    storeBufferAddress(record.data(), c.nullBuffer ? nullptr : buffer.data());
    storeLe32(&record[wd_transfer::BYTE_COUNT], c.count);
    storeLe32(&record[wd_transfer::TIMEOUT], 500);
    std::copy(c.setup.begin(), c.setup.end(), record.begin() + wd_transfer::SETUP);
    storeLe32(&record[wd_transfer::TRANSFERRED], 0xA5A5A5A5);
    storeLe32(&record[wd_transfer::SUCCESS], 0xA5A5A5A5);

    EXPECT_FALSE(ioControl(IOCTL_WD_USB_TRANSFER, record.data(), wd_transfer::SIZE));
    EXPECT_EQ(loadLe32(&record[wd_transfer::SUCCESS]), 0u);
    EXPECT_EQ(loadLe32(&record[wd_transfer::TRANSFERRED]), 0u);
    for (uint8_t b : buffer) EXPECT_EQ(b, POISON);
    EXPECT_TRUE(stack.scope().transfers().empty());
}

// The rows set the read flag against the direction bit of the setup's request type (0xC0 reads,
// 0x40 writes), or set it to 2. Others give a null buffer with a count, options on pipe 0, or an
// unknown handle. The rest misuse bulk pipe 0x82: read with option 1, write with data, option 1
// with a count, option 2, 0x182 with bits above the byte, and 0xA2 with reserved bits.
INSTANTIATE_TEST_SUITE_P(
    Table, StandInRefuses,
    ::testing::Values(
        BadTransfer{"read_flag_0_on_an_IN_packet", 0, 0, 0, 1, false, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, false},
        BadTransfer{"read_flag_1_on_an_OUT_packet", 0, 1, 0, 1, false, {0x40, 0xB5, 0, 0, 0, 0, 1, 0}, false},
        BadTransfer{"read_flag_2", 0, 2, 0, 1, false, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, false},
        BadTransfer{"null_buffer_with_a_count", 0, 1, 0, 1, true, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, false},
        BadTransfer{"options_on_the_control_pipe", 0, 1, 1, 1, false, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, false},
        BadTransfer{"unknown_device_handle", 0, 1, 0, 1, false, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, true},
        BadTransfer{"bulk_read_with_halt_option", 0x82, 1, 1, 4, false, {}, false},
        BadTransfer{"bulk_write_with_data", 0x82, 0, 0, 4, false, {}, false},
        BadTransfer{"halt_with_data", 0x82, 0, 1, 4, false, {}, false},
        BadTransfer{"unknown_option", 0x82, 0, 2, 0, false, {}, false},
        BadTransfer{"pipe_out_of_range", 0x182, 1, 0, 4, false, {}, false},
        BadTransfer{"pipe_with_reserved_bits", 0xA2, 1, 0, 4, false, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// send makes a one-byte read, expects it to fail, and returns the Win32 error. The scope refuses
// the first request, giving ERROR_GEN_FAILURE. Next, 20 ms of latency against a 2 ms timeout gives
// ERROR_SEM_TIMEOUT. The latency stays set, so the unplugged case uses a 500 ms timeout to reach
// ERROR_DEVICE_NOT_CONNECTED and not a timeout.
TEST(StandIn, DeviceErrorsBecomeTheirWin32Errors) {
    test::SimStack stack;
    const uint32_t handle = registerId(scan(TARVIC7_PRODUCT_ID).at(0));
    auto send = [&](windrvr::UsbSetup setup, uint32_t timeout) {
        std::array<uint8_t, wd_transfer::SIZE> record{};
        uint8_t byte = 0;
        storeLe32(&record[wd_transfer::DEVICE_HANDLE], handle);
        storeLe32(&record[wd_transfer::READ], 1);
        storeBufferAddress(record.data(), &byte);
        storeLe32(&record[wd_transfer::BYTE_COUNT], 1);
        storeLe32(&record[wd_transfer::TIMEOUT], timeout);
        std::copy(setup.begin(), setup.end(), record.begin() + wd_transfer::SETUP);
        EXPECT_FALSE(ioControl(IOCTL_WD_USB_TRANSFER, record.data(), wd_transfer::SIZE));
        return GetLastError();
    };
    EXPECT_EQ(send({0xC0, 0xC9, 0, 0, 0, 0, 1, 0}, 500), ERROR_GEN_FAILURE);
    sim::Faults faults;
    faults.latency = std::chrono::milliseconds(20);
    stack.scope().setFaults(faults);
    EXPECT_EQ(send({0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, 2), ERROR_SEM_TIMEOUT);
    stack.scope().unplug();
    EXPECT_EQ(send({0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, 500), ERROR_DEVICE_NOT_CONNECTED);
}

// The address is written by hand, not with storeBufferAddress: the low 32 bits at offset 16, the
// high 32 bits at 44, and the setup at 32. This checks the layout itself. On a 32-bit build the
// high half is 0. The byte changes only if the driver rebuilt the address from both halves.
TEST(StandIn, BufferAddressIsSplitAtOffsets16And44) {
    test::SimStack stack;
    const uint32_t handle = registerId(scan(TARVIC7_PRODUCT_ID).at(0));
    uint8_t byte = 0;
    const uint64_t address = reinterpret_cast<uintptr_t>(&byte);
    std::array<uint8_t, wd_transfer::SIZE> record{};
    storeLe32(&record[wd_transfer::DEVICE_HANDLE], handle);
    storeLe32(&record[wd_transfer::READ], 1);
    storeLe32(&record[16], static_cast<uint32_t>(address));
    storeLe32(&record[44], static_cast<uint32_t>(address >> 32));
    storeLe32(&record[wd_transfer::BYTE_COUNT], 1);
    const uint8_t setup[8] = {0xC0, 0xC5, 0, 0, 0, 0, 1, 0};
    std::memcpy(&record[32], setup, 8);
    EXPECT_TRUE(ioControl(IOCTL_WD_USB_TRANSFER, record.data(), wd_transfer::SIZE));
    EXPECT_EQ(byte, 0x5C);
}

// Bus 0 holds two scopes of the first product and one of the second; bus 1 holds one of the first.
// The scan lists bus 0's devices before bus 1's, so ids[2] is on the second bus. All three ids
// must differ.
TEST(StandIn, SeveralBusesJoinOneScanInTheirOrder) {
    std::vector<std::shared_ptr<sim::Scope>> first{std::make_shared<sim::Scope>(),
                                                   std::make_shared<sim::Scope>(),
                                                   std::make_shared<sim::Scope>(TARVIC7_PRODUCT_ID_2)};
    std::vector<std::shared_ptr<sim::Scope>> second{std::make_shared<sim::Scope>()};
    test::InstalledDriver driver({std::make_shared<windrvr::SimBus>(first),
                                  std::make_shared<windrvr::SimBus>(second)});

    const auto ids = scan(TARVIC7_PRODUCT_ID);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 3u);
    // The third device is the second bus's first: a write lands there.
    const uint32_t handle = registerId(ids[2]);
    ASSERT_NE(handle, 0u);
    uint8_t byte = 0x3C;
    std::array<uint8_t, wd_transfer::SIZE> record{};
    storeLe32(&record[wd_transfer::DEVICE_HANDLE], handle);
    storeBufferAddress(record.data(), &byte);
    storeLe32(&record[wd_transfer::BYTE_COUNT], 1);
    // A vendor OUT request (0x40) with wValue 7 writes EEPROM byte 7. The checks below show it
    // landed only on the second bus's scope, while the others keep 0xFF.
    const uint8_t setup[8] = {0x40, 0xD1, 0x07, 0x00, 0, 0, 0x40, 0};
    std::memcpy(&record[wd_transfer::SETUP], setup, 8);
    EXPECT_TRUE(ioControl(IOCTL_WD_USB_TRANSFER, record.data(), wd_transfer::SIZE));
    EXPECT_EQ(second[0]->eeprom()[7], 0x3C);
    EXPECT_EQ(first[0]->eeprom()[7], 0xFF);
    EXPECT_EQ(first[1]->eeprom()[7], 0xFF);

    // A device that leaves keeps the others' ids.
    first[0]->unplug();
    // Unplugging first[0] drops its id; the remaining devices keep their ids and are not
    // renumbered.
    EXPECT_EQ(scan(TARVIC7_PRODUCT_ID), (std::vector<uint32_t>{ids[1], ids[2]}));

    // busId counts from 1 within each bus and survives the unplug: bus 0's remaining scope of the
    // first product keeps busId 2, and bus 1's only scope has busId 1.
    const auto listed = driver->listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].bus, 0u);
    EXPECT_EQ(listed[0].busId, 2u);
    EXPECT_EQ(listed[1].bus, 1u);
    EXPECT_EQ(listed[1].busId, 1u);
    EXPECT_EQ(listed[1].vendorId, TARVIC7_VENDOR_ID);
    EXPECT_EQ(listed[1].productId, TARVIC7_PRODUCT_ID);
    EXPECT_FALSE(listed[1].location.empty());

    // Both products in one listing: bus by bus, each in its bus's order.
    const uint16_t both[] = {TARVIC7_PRODUCT_ID_2, TARVIC7_PRODUCT_ID};
    std::vector<std::pair<size_t, uint32_t>> seen;
    for (const auto& d : driver->listDevices(TARVIC7_VENDOR_ID, both)) seen.emplace_back(d.bus, d.busId);
    // The order is bus, then busId, not the order of products in the filter. Product 2 is named
    // first, yet (0, 3), its device, comes after (0, 2).
    EXPECT_EQ(seen, (std::vector<std::pair<size_t, uint32_t>>{{0, 2}, {0, 3}, {1, 1}}));
    // "sim:3" is the third device on bus 0, the one of product 2, found by its location.
    const auto third = driver->deviceAt("sim:3");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->bus, 0u);
    EXPECT_EQ(third->productId, TARVIC7_PRODUCT_ID_2);
}

// A bus that claims more than it was given room for.
class OverclaimingBus : public windrvr::Bus {
public:
    // Every call succeeds. control reports 60 bytes more than its buffer holds and bulkRead one
    // more, so the test can check that the driver never passes on a count larger than was asked.
    windrvr::UsbStatus attach(uint32_t, std::span<uint8_t, windrvr::DEVICE_INFO_SIZE>) override {
        return windrvr::UsbStatus::ok;
    }
    void detach(uint32_t) override {}
    windrvr::UsbStatus reset(uint32_t) override { return windrvr::UsbStatus::ok; }
    windrvr::UsbStatus control(uint32_t, const windrvr::UsbSetup&, std::span<uint8_t> data,
                               uint32_t, size_t& transferred) override {
        transferred = data.size() + 60;
        return windrvr::UsbStatus::ok;
    }
    windrvr::UsbStatus bulkRead(uint32_t, uint8_t, std::span<uint8_t> data, uint32_t,
                                size_t& transferred) override {
        transferred = data.size() + 1;
        return windrvr::UsbStatus::ok;
    }
    windrvr::UsbStatus clearHalt(uint32_t, uint8_t) override { return windrvr::UsbStatus::ok; }
    windrvr::UsbStatus abort(uint32_t, uint8_t) override { return windrvr::UsbStatus::ok; }

protected:
    std::vector<windrvr::UsbDeviceEntry> list(const windrvr::DeviceFilter&) override {
        // A single device with busId 1 and the first product, so scan().at(0) registers it.
        return {{1, TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID, "test:1", "test bus"}};
    }
};

// For control pipe 0 and bulk pipe 0x82, a 4-byte read must report 4, not 64 or 5. The queued path
// is checked the same way: its setup announces 0x40 bytes, but its buffer holds 4, so moved must
// be 4. seen is read right after queueControl returns, so the test relies on the callback having
// run by then.
TEST(StandIn, NeverReportsMoreThanTheRecordsCount) {
    test::InstalledDriver driver(std::make_shared<OverclaimingBus>());
    const uint32_t handle = registerId(scan(TARVIC7_PRODUCT_ID).at(0));
    uint8_t buffer[4] = {};
    for (uint32_t pipe : {0u, 0x82u}) {
        std::array<uint8_t, wd_transfer::SIZE> record{};
        storeLe32(&record[wd_transfer::DEVICE_HANDLE], handle);
        storeLe32(&record[wd_transfer::PIPE], pipe);
        storeLe32(&record[wd_transfer::READ], 1);
        storeBufferAddress(record.data(), buffer);
        storeLe32(&record[wd_transfer::BYTE_COUNT], 4);
        record[wd_transfer::SETUP] = 0xC0;
        record[wd_transfer::SETUP + 1] = 0xC7;
        EXPECT_TRUE(ioControl(IOCTL_WD_USB_TRANSFER, record.data(), wd_transfer::SIZE));
        EXPECT_EQ(loadLe32(&record[wd_transfer::TRANSFERRED]), 4u) << "pipe " << pipe;
    }
    const windrvr::ControlRequest read{{0xC0, 0xC7, 0, 0, 0, 0, 0x40, 0}, buffer, 500};
    windrvr::ControlResult seen;
    driver->queueControl(handle, std::span(&read, 1), {{}, [&](size_t, const windrvr::ControlResult& r) {
                             seen = r;
                         }});
    EXPECT_EQ(seen.moved, 4u);
}

// What the driver does not send of a queue: anything, on a handle that is
// not registered; a request too long for its setup packet to announce, nor
// any after it.
TEST(StandIn, AQueueSendsOnlyWhatCanBeSent) {
    // A handle one past the registered one is not registered. Nothing is sent, and the failure is
    // marked unsent with status invalid.
    test::SimStack stack;
    const uint32_t handle = registerId(scan(TARVIC7_PRODUCT_ID).at(0));
    stack.scope().clearLog();
    std::vector<uint8_t> bytes(3, 0x07);
    std::vector<windrvr::ControlRequest> requests = test::eepromWrites(0, bytes);
    windrvr::QueueOutcome o = stack.driver().queueControl(handle + 1, requests);
    EXPECT_EQ(o.sent, 0u);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->fate, windrvr::ControlResult::unsent);
    EXPECT_EQ(o.failure->status, windrvr::UsbStatus::invalid);
    EXPECT_TRUE(stack.scope().transfers().empty());

    // 0x10000 bytes is one more than a 16-bit wLength can announce (0xFFFF at most). Request 0 is
    // sent and done, request 1 fails unsent, and nothing after it is sent: byte 2 keeps 0xFF, and
    // the scope logs one transfer.
    std::vector<uint8_t> tooLong(0x10000);
    requests[1].data = tooLong;
    o = stack.driver().queueControl(handle, requests);
    EXPECT_EQ(o.done, 1u);
    EXPECT_EQ(o.sent, 1u);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->fate, windrvr::ControlResult::unsent);
    EXPECT_EQ(o.failure->status, windrvr::UsbStatus::invalid);
    EXPECT_EQ(stack.scope().transfers().size(), 1u);
    EXPECT_EQ(stack.scope().eeprom()[2], 0xFF);
}

// The queue request: its outcome filled also when it is refused, and a
// record naming no outcome refused before anything is sent.
TEST(StandIn, TheQueueRequestFillsTheCallersOutcome) {
    test::SimStack stack;
    const uint32_t handle = registerId(scan(TARVIC7_PRODUCT_ID).at(0));
    stack.scope().clearLog();
    std::vector<uint8_t> bytes = {0x5A, 0x6B};
    const std::vector<windrvr::ControlRequest> requests = test::eepromWrites(7, bytes);
    std::vector<size_t> delivered;
    const windrvr::QueueCallbacks callbacks{{}, [&](size_t i, const windrvr::ControlResult&) {
                                                delivered.push_back(i);
                                            }};
    // send builds a queue record: the device, a count of 2, and the addresses of the requests,
    // callbacks and outcome. For an unregistered handle the call fails with ERROR_INVALID_HANDLE
    // and still writes the failure into the outcome. A null outcome fails with
    // ERROR_INVALID_PARAMETER, and nothing is sent.
    const auto send = [&](uint32_t to, windrvr::QueueOutcome* outcome) {
        std::array<uint8_t, wd_queue::SIZE> record{};
        storeLe32(&record[wd_queue::DEVICE_HANDLE], to);
        storeLe32(&record[wd_queue::COUNT], 2);
        storeAddress(&record[wd_queue::REQUESTS], requests.data());
        storeAddress(&record[wd_queue::CALLBACKS], &callbacks);
        storeAddress(&record[wd_queue::OUTCOME], outcome);
        return ioControl(IOCTL_WD_USB_QUEUE, record.data(), wd_queue::SIZE);
    };
    windrvr::QueueOutcome outcome;
    EXPECT_FALSE(send(handle + 1, &outcome));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->status, windrvr::UsbStatus::invalid);
    EXPECT_FALSE(send(handle, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(stack.scope().transfers().empty());

    outcome.failure.reset();
    // On the good run, callbacks arrive for indices 0 then 1, and the two bytes land at EEPROM
    // offsets 7 and 8.
    EXPECT_TRUE(send(handle, &outcome));
    EXPECT_TRUE(outcome.complete(2));
    EXPECT_EQ(delivered, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(stack.scope().eeprom()[7], 0x5A);
    EXPECT_EQ(stack.scope().eeprom()[8], 0x6B);
}

// While the stack lives, Sleep calls are recorded in order, and scope(1) is its second device, of
// the product given. Once the stack is destroyed, the device path no longer opens, so its
// destructor removed the driver.
TEST(SimStackSupport, RecordsSleepsAndRemovesTheDriver) {
    {
        test::SimStack stack(2, TARVIC7_PRODUCT_ID_2);
        Sleep(20);
        Sleep(500);
        EXPECT_EQ(stack.sleeps(), (std::vector<DWORD>{20, 500}));
        EXPECT_EQ(stack.scope(1).productId(), TARVIC7_PRODUCT_ID_2);
    }
    EXPECT_EQ(CreateFileA("\\\\.\\WINDRVR", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

}  // namespace
