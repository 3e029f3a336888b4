// The device model as a host sees it on the wire: vendor requests, the
// requests of enumeration, the bulk endpoint and the injected faults.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "simulator/scope.h"
#include "tests/support/sim_stack.h"

namespace {

using usb::UsbSetup;
using usb::UsbStatus;

// An oscilloscope that logs what it sees.
class Scope : public sim::Scope {
public:
    // Passes test::TEST_LOG_LIMIT to sim::Scope; the default product is 0x0001, and tests that
    // need the descriptors below pass 0x0011.
    explicit Scope(uint16_t productId = 0x0001) : sim::Scope(productId, test::TEST_LOG_LIMIT) {}
};

// The wLength a host sends is the data stage's length.
UsbSetup withLength(UsbSetup setup, size_t length) {
    // Overwrites wLength with the size of the host's buffer, so a table's wLength of 0x40 becomes
    // 3 in C7_short_buffer_is_cut.
    usb::setSetupLength(setup, static_cast<uint16_t>(length));
    return setup;
}

struct Exchange {
    UsbStatus status;
    std::vector<uint8_t> data;  // what the host's buffer holds afterwards, cut at `transferred`
};

// `transferred` starts at 99 and the buffer is resized to it afterwards. A failed request is
// expected to report 0, which leaves `data` empty.
Exchange send(Scope& scope, UsbSetup setup, std::vector<uint8_t> data, uint32_t timeoutMs = 500) {
    size_t transferred = 99;
    const UsbStatus status = scope.control(withLength(setup, data.size()), data, timeoutMs,
                                           transferred);
    data.resize(transferred);
    return {status, data};
}

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// A row of the vendor-request table; `name` also names the gtest case.
struct VendorCase {
    const char* name;
    UsbSetup setup;
    std::vector<uint8_t> data;    // OUT: data stage; IN: its length in zeros
    UsbStatus status;
    std::vector<uint8_t> answer;  // IN: bytes answered
};

class VendorRequest : public ::testing::TestWithParam<VendorCase> {};

TEST_P(VendorRequest, AnswersAsTheDeviceDoes) {
    const VendorCase& c = GetParam();
    Scope scope;
    std::array<uint8_t, sim::EEPROM_SIZE> eeprom;
    // Fills the EEPROM with a pattern that depends on the address: byte i is the low byte of i ^
    // (i >> 8), so address 0x1234 holds 0x34 ^ 0x12 = 0x26.
    for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(i ^ (i >> 8));
    scope.setEeprom(eeprom);
    const Exchange got = send(scope, c.setup, c.data);
    EXPECT_EQ(got.status, c.status);
    // Answer bytes are checked only for IN requests (bit 7 of bmRequestType); an OUT buffer still
    // holds what was sent.
    if ((c.setup[0] & 0x80) != 0) {
        EXPECT_EQ(got.data, c.answer);
    }
    if (c.status != UsbStatus::ok) {
        EXPECT_TRUE(got.data.empty());
    }
    // Every request is in the record, as seen.
    const auto seen = scope.transfers();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].setup, withLength(c.setup, c.data.size()));
    EXPECT_EQ(seen[0].status, c.status);
}

// C7 at 0x1FC0 reads the last 64 bytes of the pattern above.
std::vector<uint8_t> patternAt(size_t address, size_t n) {
    // The same pattern as the filled EEPROM; at 0x1FC0 the first byte is 0xC0 ^ 0x1F = 0xDF.
    std::vector<uint8_t> out;
    for (size_t i = address; i < address + n; ++i) out.push_back(static_cast<uint8_t>(i ^ (i >> 8)));
    return out;
}

// wValue is bytes 2-3 of the setup, low byte first, so {0x00, 0x10} is 0x1000. The EEPROM ends at
// 0x2000: a read at 0x1FC1 of 64 bytes would end at 0x2001 and stalls instead of being cut; a D1
// at 0x2000 stalls, and so does a D1 of 2 bytes at 0x1FFF. A B3 block of 33 bytes stalls where 19
// bytes pass, and requests of the wrong direction stall too.
INSTANTIATE_TEST_SUITE_P(
    Table, VendorRequest,
    ::testing::Values(
        VendorCase{"C7_reads_64_at_wValue", {0xC0, 0xC7, 0x00, 0x10, 0, 0, 0x40, 0}, zeros(64),
                   UsbStatus::ok, patternAt(0x1000, 64)},
        VendorCase{"C7_last_block", {0xC0, 0xC7, 0xC0, 0x1F, 0, 0, 0x40, 0}, zeros(64),
                   UsbStatus::ok, patternAt(0x1FC0, 64)},
        VendorCase{"C7_short_buffer_is_cut", {0xC0, 0xC7, 0x23, 0x01, 0, 0, 0x40, 0}, zeros(3),
                   UsbStatus::ok, patternAt(0x123, 3)},
        VendorCase{"C7_past_the_end_stalls", {0xC0, 0xC7, 0xC1, 0x1F, 0, 0, 0x40, 0}, zeros(64),
                   UsbStatus::stall, {}},
        VendorCase{"D1_past_the_end_stalls", {0x40, 0xD1, 0x00, 0x20, 0, 0, 0x40, 0}, {0x55},
                   UsbStatus::stall, {}},
        VendorCase{"D1_straddling_the_end_stalls", {0x40, 0xD1, 0xFF, 0x1F, 0, 0, 0x40, 0},
                   {1, 2}, UsbStatus::stall, {}},
        VendorCase{"C0_status", {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, zeros(1), UsbStatus::ok, {0x01}},
        VendorCase{"C6_status", {0xC0, 0xC6, 0, 0, 0, 0, 1, 0}, zeros(1), UsbStatus::ok, {0x00}},
        VendorCase{"C5_register", {0xC0, 0xC5, 0, 0, 0, 0, 1, 0}, zeros(1), UsbStatus::ok, {0x5C}},
        VendorCase{"C4_block_of_23", {0xC0, 0xC4, 0, 0, 0, 0, 23, 0}, zeros(23), UsbStatus::ok,
                   {0xC4, 0xC5, 0xC6, 0xC7, 0xC0, 0xC1, 0xC2, 0xC3, 0xCC, 0xCD, 0xCE, 0xCF,
                    0xC8, 0xC9, 0xCA, 0xCB, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0, 0xD1, 0xD2}},
        VendorCase{"D0_without_data", {0x40, 0xD0, 0, 0, 0, 0, 0, 0}, {}, UsbStatus::ok, {}},
        VendorCase{"D0_with_data_stalls", {0x40, 0xD0, 0, 0, 0, 0, 0, 0}, {0}, UsbStatus::stall, {}},
        VendorCase{"B6_without_data", {0x40, 0xB6, 0, 0, 0, 0, 0, 0}, {}, UsbStatus::ok, {}},
        VendorCase{"B1_block", {0x40, 0xB1, 0, 0, 0, 0, 19, 0}, zeros(19), UsbStatus::ok, {}},
        VendorCase{"B2_block", {0x40, 0xB2, 0, 0, 0, 0, 3, 0}, zeros(3), UsbStatus::ok, {}},
        VendorCase{"B3_block", {0x40, 0xB3, 0, 0, 0, 0, 19, 0}, zeros(19), UsbStatus::ok, {}},
        VendorCase{"B4_one_byte", {0x40, 0xB4, 0, 0, 0, 0, 1, 0}, {7}, UsbStatus::ok, {}},
        VendorCase{"B3_block_too_long_stalls", {0x40, 0xB3, 0, 0, 0, 0, 33, 0}, zeros(33),
                   UsbStatus::stall, {}},
        VendorCase{"unknown_request_stalls", {0x40, 0xEE, 0, 0, 0, 0, 0, 0}, {}, UsbStatus::stall,
                   {}},
        VendorCase{"unknown_read_stalls", {0xC0, 0xC9, 0, 0, 0, 0, 1, 0}, zeros(1),
                   UsbStatus::stall, {}},
        VendorCase{"D1_as_read_stalls", {0xC0, 0xD1, 0, 0, 0, 0, 1, 0}, zeros(1),
                   UsbStatus::stall, {}},
        VendorCase{"C7_as_write_stalls", {0x40, 0xC7, 0, 0, 0, 0, 1, 0}, {1}, UsbStatus::stall,
                   {}},
        VendorCase{"class_request_stalls", {0x21, 0x09, 0, 0, 0, 0, 0, 0}, {}, UsbStatus::stall,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScopeEeprom, D1StoresAtWValueAndTellsTheHookFirst) {
    Scope scope;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> hooked;
    // The hook is given the address and the bytes of each D1; it returns true for each, and both
    // writes answer ok and are stored.
    scope.onEepromWrite([&](uint16_t address, std::span<const uint8_t> bytes) {
        hooked.emplace_back(address, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return true;
    });
    EXPECT_EQ(send(scope, {0x40, 0xD1, 0x23, 0x01, 0, 0, 0x40, 0}, {0xB2}).status, UsbStatus::ok);
    // Two bytes at 0x1FFE end exactly at 0x2000, so this write fits and is not stalled.
    EXPECT_EQ(send(scope, {0x40, 0xD1, 0xFE, 0x1F, 0, 0, 0x40, 0}, {0x11, 0x22}).status,
              UsbStatus::ok);
    const auto eeprom = scope.eeprom();
    EXPECT_EQ(eeprom[0x122], 0xFF);
    EXPECT_EQ(eeprom[0x123], 0xB2);
    EXPECT_EQ(eeprom[0x124], 0xFF);
    EXPECT_EQ(eeprom[0x1FFE], 0x11);
    EXPECT_EQ(eeprom[0x1FFF], 0x22);
    ASSERT_EQ(hooked.size(), 2u);
    EXPECT_EQ(hooked[0], (std::pair<uint16_t, std::vector<uint8_t>>{0x123, {0xB2}}));
    EXPECT_EQ(hooked[1], (std::pair<uint16_t, std::vector<uint8_t>>{0x1FFE, {0x11, 0x22}}));
    // Read back through C7.
    EXPECT_EQ(send(scope, {0xC0, 0xC7, 0x20, 0x01, 0, 0, 0x40, 0}, zeros(8)).data,
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xB2, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The transfer record keeps the OUT data stage as well as the setup.
    EXPECT_EQ(scope.transfers()[0].data, std::vector<uint8_t>{0xB2});
}

TEST(ScopePort, B5LogsEveryValueAndB5NeedsOneByte) {
    Scope scope;
    // Four one-byte B5 writes are logged in order, and a repeated value is logged again.
    for (uint8_t v : {0x00, 0xFE, 0x00, 0xFD}) send(scope, {0x40, 0xB5, 0, 0, 0, 0, 1, 0}, {v});
    // An empty or two-byte data stage stalls and leaves nothing in portLog.
    EXPECT_EQ(send(scope, {0x40, 0xB5, 0, 0, 0, 0, 1, 0}, {}).status, UsbStatus::stall);
    EXPECT_EQ(send(scope, {0x40, 0xB5, 0, 0, 0, 0, 1, 0}, {1, 2}).status, UsbStatus::stall);
    EXPECT_EQ(scope.portLog(), (std::vector<uint8_t>{0x00, 0xFE, 0x00, 0xFD}));
    // clearLog empties both the port log and the transfer record.
    scope.clearLog();
    EXPECT_TRUE(scope.portLog().empty());
    EXPECT_TRUE(scope.transfers().empty());
}

TEST(ScopeStatus, C0AndC6AnswerWhatTheyAreSetTo) {
    Scope scope;
    // The answers of C0 and C6 come from these setters; without them C0 answers 0x01 and C6
    // answers 0x00, as the vendor table shows.
    scope.setStatusC0(2);
    scope.setStatusC6(0x81);
    EXPECT_EQ(send(scope, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, zeros(1)).data, std::vector<uint8_t>{2});
    EXPECT_EQ(send(scope, {0xC0, 0xC6, 0, 0, 0, 0, 1, 0}, zeros(1)).data,
              std::vector<uint8_t>{0x81});
}

struct StandardCase {
    const char* name;
    UsbSetup setup;
    size_t length;  // IN: buffer size; OUT: 0
    UsbStatus status;
    std::vector<uint8_t> answer;
};

class StandardRequest : public ::testing::TestWithParam<StandardCase> {};

TEST_P(StandardRequest, AnswersAsTheDeviceDoes) {
    const StandardCase& c = GetParam();
    // Product 0x0011, so the device descriptor's bytes 10-11 read 11 00, as in DEVICE_DESCRIPTOR.
    Scope scope(0x0011);
    const Exchange got = send(scope, c.setup, zeros(c.length));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.data, c.answer);
}

// Byte 7 is the control endpoint's 64-byte packet size; bytes 8-9 and 10-11 hold vendor 0x0DA8 and
// product 0x0011, low byte first.
const std::vector<uint8_t> DEVICE_DESCRIPTOR = {0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x40, 0xA8,
                                                0x0D, 0x11, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
// Total length 0x19 = 25 = 9 + 9 + 7; the bulk endpoint's wMaxPacketSize is at bytes 22-23
// (0x0200, 512), which the full-speed test changes.
const std::vector<uint8_t> CONFIGURATION = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // one interface, bus powered
    0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00,  // vendor class, one endpoint
    0x07, 0x05, 0x82, 0x02, 0x00, 0x02, 0x00};             // bulk IN 0x82, 512 bytes

// A string descriptor: its length is 2 + 2 per character, type 3, then each ASCII character
// followed by a zero byte, so "romwrite" makes 18 bytes.
std::vector<uint8_t> utf16(const char* text) {
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * std::strlen(text)), 0x03};
    for (const char* p = text; *p; ++p) out.insert(out.end(), {static_cast<uint8_t>(*p), 0});
    return out;
}

// send replaces each wLength with `length`, so device_descriptor_first_8 asks for 8 bytes. The
// string index is wValue's low byte; index 3 has no string, and the wrong direction or an unknown
// endpoint stalls.
INSTANTIATE_TEST_SUITE_P(
    Table, StandardRequest,
    ::testing::Values(
        StandardCase{"device_descriptor", {0x80, 0x06, 0x00, 0x01, 0, 0, 0x12, 0}, 18,
                     UsbStatus::ok, DEVICE_DESCRIPTOR},
        StandardCase{"device_descriptor_first_8", {0x80, 0x06, 0x00, 0x01, 0, 0, 0x40, 0}, 8,
                     UsbStatus::ok,
                     std::vector<uint8_t>(DEVICE_DESCRIPTOR.begin(), DEVICE_DESCRIPTOR.begin() + 8)},
        StandardCase{"configuration_header", {0x80, 0x06, 0x00, 0x02, 0, 0, 9, 0}, 9, UsbStatus::ok,
                     std::vector<uint8_t>(CONFIGURATION.begin(), CONFIGURATION.begin() + 9)},
        StandardCase{"configuration_whole", {0x80, 0x06, 0x00, 0x02, 0, 0, 0xFF, 0}, 255,
                     UsbStatus::ok, CONFIGURATION},
        StandardCase{"languages", {0x80, 0x06, 0x00, 0x03, 0, 0, 0xFF, 0}, 255, UsbStatus::ok,
                     {0x04, 0x03, 0x09, 0x04}},
        StandardCase{"maker_string", {0x80, 0x06, 0x01, 0x03, 0x09, 0x04, 0xFF, 0}, 255,
                     UsbStatus::ok, utf16("romwrite")},
        StandardCase{"product_string", {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0}, 255,
                     UsbStatus::ok, utf16("Simulated oscilloscope")},
        StandardCase{"no_serial_string", {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0xFF, 0}, 255,
                     UsbStatus::stall, {}},
        StandardCase{"no_qualifier", {0x80, 0x06, 0x00, 0x06, 0, 0, 10, 0}, 10, UsbStatus::stall,
                     {}},
        StandardCase{"set_configuration_1", {0x00, 0x09, 0x01, 0, 0, 0, 0, 0}, 0, UsbStatus::ok,
                     {}},
        StandardCase{"set_configuration_2_stalls", {0x00, 0x09, 0x02, 0, 0, 0, 0, 0}, 0,
                     UsbStatus::stall, {}},
        StandardCase{"set_interface_0", {0x01, 0x0B, 0, 0, 0, 0, 0, 0}, 0, UsbStatus::ok, {}},
        StandardCase{"set_interface_alt_1_stalls", {0x01, 0x0B, 1, 0, 0, 0, 0, 0}, 0,
                     UsbStatus::stall, {}},
        StandardCase{"device_status", {0x80, 0x00, 0, 0, 0, 0, 2, 0}, 2, UsbStatus::ok, {0, 0}},
        StandardCase{"endpoint_status", {0x82, 0x00, 0, 0, 0x82, 0, 2, 0}, 2, UsbStatus::ok,
                     {0, 0}},
        StandardCase{"clear_halt_0x82", {0x02, 0x01, 0, 0, 0x82, 0, 0, 0}, 0, UsbStatus::ok, {}},
        StandardCase{"clear_halt_unknown_endpoint", {0x02, 0x01, 0, 0, 0x81, 0, 0, 0}, 0,
                     UsbStatus::stall, {}},
        StandardCase{"get_descriptor_as_write_stalls", {0x00, 0x06, 0x00, 0x01, 0, 0, 0, 0}, 0,
                     UsbStatus::stall, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScopeEnumeration, ConfigurationIsKept) {
    Scope scope;
    // GET_CONFIGURATION answers 0 before any SET_CONFIGURATION and 1 after it.
    EXPECT_EQ(send(scope, {0x80, 0x08, 0, 0, 0, 0, 1, 0}, zeros(1)).data, std::vector<uint8_t>{0});
    send(scope, {0x00, 0x09, 0x01, 0, 0, 0, 0, 0}, {});
    EXPECT_EQ(send(scope, {0x80, 0x08, 0, 0, 0, 0, 1, 0}, zeros(1)).data, std::vector<uint8_t>{1});
}

// A full-speed host (a gadget's full-speed configuration) gets the bulk
// endpoint at 64 bytes, the largest full speed allows; the rest is the same.
TEST(ScopeEnumeration, FullSpeedConfigurationHasA64ByteBulkEndpoint) {
    Scope scope;
    // The descriptor with no argument is the high-speed one, and a 25-byte full-speed one differs
    // only in bytes 22-23.
    std::vector<uint8_t> high = scope.configurationDescriptor(sim::Speed::high);
    const std::vector<uint8_t> full = scope.configurationDescriptor(sim::Speed::full);
    EXPECT_EQ(scope.configurationDescriptor(), high);
    ASSERT_EQ(full.size(), 25u);
    EXPECT_EQ(std::vector<uint8_t>(full.end() - 7, full.end()),
              (std::vector<uint8_t>{7, 5, 0x82, 0x02, 64, 0, 0}));
    // Putting 64, 0 in place of 0x0200 at bytes 22-23 turns the high-speed copy into the
    // full-speed descriptor.
    high[22] = 64;
    high[23] = 0;
    EXPECT_EQ(full, high);
}

TEST(ScopeBulk, SampleBytesOnlyOn0x82AndAHaltHoldsUntilCleared) {
    Scope scope;
    std::vector<uint8_t> data(6, 0xEE);
    size_t transferred = 0;
    // Sample bytes count up from 0 across reads; a read that stalls takes none, so the read after
    // the halt is cleared starts at 6.
    EXPECT_EQ(scope.bulkIn(0x82, data, 500, transferred), UsbStatus::ok);
    EXPECT_EQ(transferred, 6u);
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
    // Only endpoint 0x82 answers; any other stalls and reports 0 bytes moved.
    EXPECT_EQ(scope.bulkIn(0x81, data, 500, transferred), UsbStatus::stall);
    EXPECT_EQ(transferred, 0u);

    scope.haltBulkEndpoint();
    EXPECT_EQ(scope.bulkIn(0x82, data, 500, transferred), UsbStatus::stall);
    // GET_STATUS on the endpoint reports the halt as {1, 0} while it holds.
    EXPECT_EQ(send(scope, {0x82, 0x00, 0, 0, 0x82, 0, 2, 0}, zeros(2)).data,
              (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(scope.clearHalt(0x82), UsbStatus::ok);
    EXPECT_EQ(scope.bulkIn(0x82, data, 500, transferred), UsbStatus::ok);
    EXPECT_EQ(data[0], 6);

    // The standard CLEAR_FEATURE clears it as well.
    scope.haltBulkEndpoint();
    send(scope, {0x02, 0x01, 0, 0, 0x82, 0, 0, 0}, {});
    EXPECT_EQ(scope.bulkIn(0x82, data, 500, transferred), UsbStatus::ok);
    // 0x02 is an OUT address, which the device does not have, so clearing it stalls.
    EXPECT_EQ(scope.clearHalt(0x02), UsbStatus::stall);
}

TEST(ScopeFaults, RefusedD0StallsOnlyD0) {
    Scope scope;
    sim::Faults faults;
    // Only D0 is refused; B6, another OUT with no data, still answers ok.
    faults.refuseD0 = true;
    scope.setFaults(faults);
    EXPECT_EQ(send(scope, {0x40, 0xD0, 0, 0, 0, 0, 0, 0}, {}).status, UsbStatus::stall);
    EXPECT_EQ(send(scope, {0x40, 0xB6, 0, 0, 0, 0, 0, 0}, {}).status, UsbStatus::ok);
}

TEST(ScopeFaults, UnpluggedAfterNTransfersIsGoneForGood) {
    Scope scope;
    sim::Faults faults;
    // With unplugAfter = 2 the third transfer finds the device gone and is not stored, so EEPROM
    // byte 0 keeps the second write's 2.
    faults.unplugAfter = 2;
    scope.setFaults(faults);
    const UsbSetup d1{0x40, 0xD1, 0, 0, 0, 0, 0x40, 0};
    EXPECT_EQ(send(scope, d1, {1}).status, UsbStatus::ok);
    EXPECT_EQ(send(scope, d1, {2}).status, UsbStatus::ok);
    EXPECT_EQ(send(scope, d1, {3}).status, UsbStatus::gone);
    EXPECT_TRUE(scope.unplugged());
    EXPECT_EQ(scope.eeprom()[0], 2);
    std::vector<uint8_t> data(4);
    size_t transferred = 9;
    // Once unplugged, bulk reads and clearHalt answer gone too, and the moved count is set to 0.
    EXPECT_EQ(scope.bulkIn(0x82, data, 500, transferred), UsbStatus::gone);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(scope.clearHalt(0x82), UsbStatus::gone);
    // Gone at once, whatever latency it had.
    faults.latency = std::chrono::seconds(10);
    scope.setFaults(faults);
    EXPECT_EQ(send(scope, d1, {4}).status, UsbStatus::gone);
}

TEST(ScopeFaults, TheNthTransferStallsAndStoresNothing) {
    Scope scope;
    sim::Faults faults;
    // failTransfer counts from 1, so only the second write stalls. transferCount still counts it,
    // which makes 3.
    faults.failTransfer = 2;
    scope.setFaults(faults);
    EXPECT_EQ(send(scope, {0x40, 0xD1, 0x00, 0, 0, 0, 0x40, 0}, {0x10}).status, UsbStatus::ok);
    EXPECT_EQ(send(scope, {0x40, 0xD1, 0x01, 0, 0, 0, 0x40, 0}, {0x11}).status, UsbStatus::stall);
    EXPECT_EQ(send(scope, {0x40, 0xD1, 0x02, 0, 0, 0, 0x40, 0}, {0x12}).status, UsbStatus::ok);
    const auto eeprom = scope.eeprom();
    EXPECT_EQ(eeprom[0], 0x10);
    EXPECT_EQ(eeprom[1], 0xFF);
    EXPECT_EQ(eeprom[2], 0x12);
    EXPECT_EQ(scope.transferCount(), 3);
}

TEST(ScopeFaults, LatencyLongerThanTheTimeoutIsATimeoutAndNotAnswered) {
    Scope scope;
    sim::Faults faults;
    faults.latency = std::chrono::milliseconds(30);
    scope.setFaults(faults);
    // A 30 ms latency against a 5 ms timeout gives timeout, and the write is not stored.
    EXPECT_EQ(send(scope, {0x40, 0xD1, 0x05, 0, 0, 0, 0x40, 0}, {0x42}, 5).status,
              UsbStatus::timeout);
    EXPECT_EQ(scope.eeprom()[5], 0xFF);
    const Exchange late = send(scope, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, zeros(1), 5);
    EXPECT_EQ(late.status, UsbStatus::timeout);
    EXPECT_TRUE(late.data.empty());
    // No limit, or a limit above the latency: answered.
    EXPECT_EQ(send(scope, {0x40, 0xD1, 0x05, 0, 0, 0, 0x40, 0}, {0x42}, 0).status, UsbStatus::ok);
    EXPECT_EQ(send(scope, {0x40, 0xD1, 0x06, 0, 0, 0, 0x40, 0}, {0x43}, 500).status,
              UsbStatus::ok);
    EXPECT_EQ(scope.eeprom()[5], 0x42);
    EXPECT_EQ(scope.eeprom()[6], 0x43);
    std::vector<uint8_t> data(4);
    size_t transferred = 0;
    // Bulk reads are held back by the same latency.
    EXPECT_EQ(scope.bulkIn(0x82, data, 5, transferred), UsbStatus::timeout);
}

// An EEPROM whose first bytes are `header`, 0xFF after it.
std::array<uint8_t, sim::EEPROM_SIZE> eepromStartingWith(std::vector<uint8_t> header) {
    // Erased bytes are 0xFF; the header overwrites the start.
    std::array<uint8_t, sim::EEPROM_SIZE> eeprom;
    eeprom.fill(0xFF);
    std::copy(header.begin(), header.end(), eeprom.begin());
    return eeprom;
}

// The vendor and product a host reads in the device descriptor.
std::vector<uint8_t> identifiers(Scope& scope) {
    const Exchange got = send(scope, {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0}, zeros(18));
    EXPECT_EQ(got.status, UsbStatus::ok);
    // Bytes 8-11 are vendor low, vendor high, product low, product high; a short answer gives an
    // empty vector, so the comparison fails.
    return got.data.size() == 18 ? std::vector<uint8_t>(got.data.begin() + 8, got.data.begin() + 12)
                                 : std::vector<uint8_t>{};
}

struct PowerCase {
    const char* what;
    std::vector<uint8_t> eepromStart;
    bool starts;
    std::vector<uint8_t> identifiers;  // in the device descriptor once it started
};

class ScopePowerCycle : public ::testing::TestWithParam<PowerCase> {};

// Off, the device is gone and forgets its RAM; on again, it starts from its
// EEPROM's header or not at all.
TEST_P(ScopePowerCycle, StartsFromItsEepromOrStaysOff) {
    const PowerCase& c = GetParam();
    // The scope is built as product 0x0001; after power-on, the identifiers in the cases come from
    // the EEPROM's header instead.
    Scope scope(0x0001);
    scope.setEeprom(eepromStartingWith(c.eepromStart));
    const UsbSetup setConfiguration{0x00, 0x09, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(send(scope, setConfiguration, {}).status, UsbStatus::ok);
    ASSERT_EQ(send(scope, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, zeros(1)).status, UsbStatus::ok);
    // Both transfers count toward transfersSinceStart, which powerOn sets back to 0.
    EXPECT_EQ(scope.transfersSinceStart(), 2);

    // powerOff returns true only when it turns a running device off; a second call returns false.
    EXPECT_TRUE(scope.powerOff());
    EXPECT_FALSE(scope.powerOff()) << "off already";
    EXPECT_TRUE(scope.unplugged());
    EXPECT_EQ(send(scope, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, zeros(1)).status, UsbStatus::gone);

    const sim::BootResult boot = scope.powerOn();
    EXPECT_EQ(boot.started, c.starts);
    // The header's format byte is read even when the device does not start, and only 0xB2 lets it
    // start.
    EXPECT_EQ(boot.header.format, c.eepromStart[0]);
    EXPECT_EQ(scope.unplugged(), !c.starts);
    if (!c.starts) {
        // The failure text names the byte at address 0 in two hex digits, 0xFF for an erased
        // EEPROM and 0x00 for the other format here.
        EXPECT_EQ(sim::bootFailureText(boot), "the oscilloscope would not start: EEPROM address 0 holds 0x" +
                                                  std::string(c.eepromStart[0] == 0xFF ? "FF" : "00") +
                                                  ", not 0xB2");
        EXPECT_EQ(send(scope, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, zeros(1)).status, UsbStatus::gone);
        return;
    }
    EXPECT_EQ(scope.transfersSinceStart(), 0);
    EXPECT_EQ(scope.transferCount(), 2) << "one sent while off never reached it";
    EXPECT_EQ(identifiers(scope), c.identifiers);
    // Vendor and product are put together low byte first: {0xA8, 0x0D} gives 0x0DA8.
    EXPECT_EQ(scope.vendorId(), c.identifiers[0] | c.identifiers[1] << 8);
    EXPECT_EQ(scope.productId(), c.identifiers[2] | c.identifiers[3] << 8);
    // SET_CONFIGURATION from before the power-off is forgotten, so GET_CONFIGURATION answers 0.
    EXPECT_EQ(send(scope, {0x80, 0x08, 0, 0, 0, 0, 1, 0}, zeros(1)).data, std::vector<uint8_t>{0})
        << "configured again from scratch";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ScopePowerCycle,
    ::testing::Values(
        PowerCase{"the other product", {0xB2, 0xA8, 0x0D, 0x11, 0x00, 0x00, 0x00}, true, {0xA8, 0x0D, 0x11, 0x00}},
        PowerCase{"a foreign header", {0xB2, 0x34, 0x12, 0x78, 0x56, 0x00, 0x00}, true, {0x34, 0x12, 0x78, 0x56}},
        PowerCase{"an erased EEPROM", {0xFF}, false, {}},
        PowerCase{"another format", {0x00, 0xA8, 0x0D, 0x01, 0x00}, false, {}}),
    [](const auto& info) {
        std::string name = info.param.what;
        // gtest names allow only letters, digits and underscores, so "the other product" becomes
        // "the_other_product".
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(ScopePowerCycle, AnUnpluggedDeviceIsNotPowerCycled) {
    Scope scope;
    // The header would start the device, yet an unplugged device neither powers off nor starts,
    // and stays unplugged.
    scope.setEeprom(eepromStartingWith({0xB2, 0xA8, 0x0D, 0x01, 0x00}));
    scope.unplug();
    EXPECT_FALSE(scope.powerOff());
    EXPECT_FALSE(scope.powerOn().started);
    EXPECT_TRUE(scope.unplugged());
}

TEST(BootHeader, ReadAndWrittenLowByteFirst) {
    // Seven header bytes: format, vendor, product and device id, each id low byte first, so 0x34,
    // 0x12 reads as 0x1234; the eighth byte is not part of the header.
    const std::vector<uint8_t> bytes = {0xB2, 0xA8, 0x0D, 0x11, 0x00, 0x34, 0x12, 0xEE};
    const auto header = sim::readBootHeader(bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, 0xB2);
    EXPECT_EQ(header->vendorId, 0x0DA8);
    EXPECT_EQ(header->productId, 0x0011);
    EXPECT_EQ(header->deviceId, 0x1234);
    const auto encoded = sim::encodeBootHeader(*header);
    EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.end()),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7));
    // Six bytes are one short of a header, so nothing is read.
    EXPECT_FALSE(sim::readBootHeader(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6)));
}

TEST(ScopeFaults, HoldUntilReachesTheDeadline) {
    // holdUntil must not return before the deadline, here 300 µs ahead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    sim::holdUntil(deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

}  // namespace
