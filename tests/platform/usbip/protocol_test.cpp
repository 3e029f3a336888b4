// The USB/IP packets against byte strings written from the protocol's
// tables (big-endian fields, setup bytes as USB sends them).
#include <gtest/gtest.h>

#include "tests/support/bytes.h"

#include <climits>
#include <string>
#include <vector>

#include "platform/usbip/protocol.h"

namespace {

using namespace usbip;
using test::Bytes;
using test::concat;
using test::hexBytes;
using test::padded;

// "01 11 80 05" -> bytes
Device scopeDevice() {
    // The field values match DEVICE_RECORD below byte for byte, so encodings can be compared
    // against that record.
    Device d;
    d.path = "/sys/devices/platform/virtual-scope/usb1/1-1";
    d.busid = "1-1";
    d.busnum = 1;
    d.devnum = 2;
    d.speed = SPEED_HIGH;
    d.idVendor = 0x0DA8;
    d.idProduct = 0x0001;
    d.bcdDevice = 0x0100;
    d.deviceClass = 0xFF;
    d.deviceSubclass = 0xFF;
    d.deviceProtocol = 0xFF;
    d.configurationValue = 1;
    d.numConfigurations = 1;
    d.numInterfaces = 1;
    d.interfaces = {{0xFF, 0x00, 0x00}};
    return d;
}

// path, busid, busnum, devnum, speed, vendor, product, bcdDevice, class,
// subclass, protocol, configuration value, configurations, interfaces
const Bytes DEVICE_RECORD = concat({padded("/sys/devices/platform/virtual-scope/usb1/1-1", 256),
                                 padded("1-1", 32), hexBytes("00000001 00000002 00000003"),
                                 hexBytes("0da8 0001 0100 ff ff ff 01 01 01")});

TEST(UsbipOperation, DeviceListRequestAndReply) {
    // The request is the common header alone: version 0111, command 8005 and a zero status, eight
    // bytes in all.
    EXPECT_EQ(encodeDevlistRequest(), hexBytes("0111 8005 00000000"));

    // A reply carries command 0005, a big-endian device count and each device record. After each
    // record comes one four-byte entry per interface: class ff, subclass 00, protocol 00 and a
    // padding byte.
    const Bytes reply = concat({hexBytes("0111 0005 00000000"), hexBytes("00000001"), DEVICE_RECORD, hexBytes("ff000000")});
    EXPECT_EQ(encodeDevlistReply({scopeDevice()}), reply);
    // An empty list still writes the count, as zero.
    EXPECT_EQ(encodeDevlistReply({}), hexBytes("0111 0005 00000000 00000000"));
}

TEST(UsbipOperation, ImportRequestAndReplies) {
    // The import request is the header followed by the busid in a 32-byte field.
    EXPECT_EQ(encodeImportRequest("1-1"), concat({hexBytes("0111 8003 00000000"), padded("1-1", 32)}));

    const Device d = scopeDevice();
    // The import answers the record without its interfaces.
    EXPECT_EQ(encodeImportReply(ST_OK, &d), concat({hexBytes("0111 0003 00000000"), DEVICE_RECORD}));
    // A failed import sends status 1 and no record, so a null device is accepted.
    EXPECT_EQ(encodeImportReply(ST_NA, nullptr), hexBytes("0111 0003 00000001"));
}

TEST(UsbipOperation, DeviceRecordDecodesFieldByField) {
    const auto d = decodeDevice(std::span<const uint8_t, device::SIZE>(DEVICE_RECORD.data(), device::SIZE));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->path, "/sys/devices/platform/virtual-scope/usb1/1-1");
    EXPECT_EQ(d->busid, "1-1");
    // devid holds busnum in its high 16 bits and devnum in its low 16: busnum 1 and devnum 2 give
    // 0x00010002.
    EXPECT_EQ(d->devid(), 0x00010002u);
    EXPECT_EQ(d->speed, SPEED_HIGH);
    EXPECT_EQ(d->idVendor, 0x0DA8);
    EXPECT_EQ(d->idProduct, 0x0001);
    EXPECT_EQ(d->bcdDevice, 0x0100);
    EXPECT_EQ(d->deviceClass, 0xFF);
    EXPECT_EQ(d->configurationValue, 1);
    EXPECT_EQ(d->numInterfaces, 1);

    // Strings that fill their field leave no room for the NUL.
    Bytes unterminated = DEVICE_RECORD;
    // The whole busid field, from its offset up to busnum's, is filled with 'A', so no terminating
    // NUL remains.
    std::fill(unterminated.begin() + long(device::BUSID), unterminated.begin() + long(device::BUSNUM), 'A');
    EXPECT_FALSE(decodeDevice(std::span<const uint8_t, device::SIZE>(unterminated.data(), device::SIZE)));
    Device tooLong = scopeDevice();
    // Thirty-two characters fill the 32-byte field with no room left for a NUL, so encoding must
    // fail rather than drop the terminator.
    tooLong.busid = std::string(32, '1');
    std::array<uint8_t, device::SIZE> out{};
    EXPECT_FALSE(encodeDevice(tooLong, out));
}

Bytes encoded(const Header& h) {
    std::array<uint8_t, hdr::SIZE> out;
    // Prefilling with 0xA5 makes any byte encodeHeader skips differ from the zeros the wire
    // strings expect.
    out.fill(0xA5);  // every byte must be written
    encodeHeader(h, out);
    return Bytes(out.begin(), out.end());
}

// name becomes the test's name. wire is the header as hex with spaces ignored; its 5 + 5 words of
// four bytes plus 8 bytes make 48, checked against hdr::SIZE before use.
struct HeaderCase {
    const char* name;
    Header header;
    const char* wire;
};

// This is an OUT control transfer of one byte to endpoint 0; the setup bytes go on the wire
// exactly as given.
Header submitD1() {
    Header h;
    h.command = CMD_SUBMIT;
    h.seqnum = 0x2A;
    h.devid = 0x00010002;
    h.direction = DIR_OUT;
    h.ep = 0;
    h.transferBufferLength = 1;
    // NOT_ISOCHRONOUS goes on the wire as ffffffff in the packets field.
    h.numberOfPackets = NOT_ISOCHRONOUS;
    h.setup = {0x40, 0xD1, 0x23, 0x01, 0x00, 0x00, 0x40, 0x00};
    return h;
}

Header retStall() {
    Header h;
    h.command = RET_SUBMIT;
    h.seqnum = 0x2A;
    // The negated error is sent in two's complement, so -32 appears as ffffffe0.
    h.status = -ERR_EPIPE;
    h.actualLength = 0;
    h.numberOfPackets = NOT_ISOCHRONOUS;
    return h;
}

// numberOfPackets is left at its default here, and it encodes as zero, not as ffffffff.
Header retIn() {
    Header h;
    h.command = RET_SUBMIT;
    h.seqnum = 7;
    h.actualLength = 0x12;
    return h;
}

Header unlink() {
    Header h;
    h.command = CMD_UNLINK;
    h.seqnum = 0x2B;
    h.devid = 0x00010002;
    // unlinkSeqnum names the submit being cancelled, 0x2A, while seqnum is the unlink's own
    // number.
    h.unlinkSeqnum = 0x2A;
    return h;
}

Header retUnlink() {
    Header h;
    h.command = RET_UNLINK;
    h.seqnum = 0x2B;
    // -ERR_ECONNRESET encodes as ffffff98, which is -104 in two's complement.
    h.status = -ERR_ECONNRESET;
    return h;
}

class UsbipHeader : public ::testing::TestWithParam<HeaderCase> {};

// Each case is checked three ways: encoding gives the wire bytes, the wire bytes decode, and
// re-encoding the decoded header gives the same bytes. This shows no field is lost in decoding.
TEST_P(UsbipHeader, EncodesToTheWireBytesAndBack) {
    const HeaderCase& c = GetParam();
    const Bytes wire = hexBytes(c.wire);
    ASSERT_EQ(wire.size(), hdr::SIZE);
    EXPECT_EQ(encoded(c.header), wire);
    const auto back = decodeHeader(std::span<const uint8_t, hdr::SIZE>(wire.data(), hdr::SIZE));
    ASSERT_TRUE(back);
    EXPECT_EQ(encoded(*back), wire);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UsbipHeader,
    ::testing::Values(
        // command seqnum devid direction ep | flags length start_frame packets interval | setup
        HeaderCase{"CmdSubmitD1", submitD1(),
                   "00000001 0000002a 00010002 00000000 00000000"
                   "00000000 00000001 00000000 ffffffff 00000000 40d1230100004000"},
        // command seqnum devid direction ep | status actual start packets errors | padding
        HeaderCase{"RetSubmitStall", retStall(),
                   "00000003 0000002a 00000000 00000000 00000000"
                   "ffffffe0 00000000 00000000 ffffffff 00000000 0000000000000000"},
        HeaderCase{"RetSubmitIn", retIn(),
                   "00000003 00000007 00000000 00000000 00000000"
                   "00000000 00000012 00000000 00000000 00000000 0000000000000000"},
        // command seqnum devid direction ep | unlink_seqnum | padding
        HeaderCase{"CmdUnlink", unlink(),
                   "00000002 0000002b 00010002 00000000 00000000 0000002a"
                   "000000000000000000000000000000000000000000000000"},
        HeaderCase{"RetUnlinkCancelled", retUnlink(),
                   "00000004 0000002b 00000000 00000000 00000000 ffffff98"
                   "000000000000000000000000000000000000000000000000"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(UsbipHeaderDecode, SubmitFieldsAndUnknownCommands) {
    // direction 1 decodes as DIR_IN, endpoint 2 as ep 2, and the flags 0x200 and length 0x40 come
    // through as given.
    const Bytes wire = hexBytes("00000001 00000005 00010001 00000001 00000002"
                           "00000200 00000040 00000000 ffffffff 00000000 0000000000000000");
    const auto h = decodeHeader(std::span<const uint8_t, hdr::SIZE>(wire.data(), hdr::SIZE));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->command, CMD_SUBMIT);
    EXPECT_EQ(h->seqnum, 5u);
    EXPECT_EQ(h->devid, 0x00010001u);
    EXPECT_EQ(h->direction, DIR_IN);
    EXPECT_EQ(h->ep, 2u);
    EXPECT_EQ(h->transferFlags, 0x200u);
    EXPECT_EQ(h->transferBufferLength, 0x40u);

    // The commands 1 to 4 are the only ones used above; 0, 5 and a value with the top bit set must
    // be refused.
    for (uint32_t command : {0u, 5u, 0x80000001u}) {
        Bytes bad = wire;
        storeBe32(bad, hdr::COMMAND, command);
        EXPECT_FALSE(decodeHeader(std::span<const uint8_t, hdr::SIZE>(bad.data(), hdr::SIZE)))
            << command;
    }
}

}  // namespace

namespace {

// A transfer's result as a server puts it in a URB's status, and what the
// client makes of it: each status once, both ways, and any other value an
// error of its own that is never negated.
TEST(UrbStatus, EachResultBothWays) {
    using usb::UsbStatus;
    // access and busy share -71 with io, so those two come back as io; every other status returns
    // as itself.
    const std::pair<UsbStatus, int32_t> wire[] = {
        {UsbStatus::ok, 0},           {UsbStatus::stall, -32},   {UsbStatus::timeout, -110},
        {UsbStatus::gone, -108},      {UsbStatus::invalid, -22}, {UsbStatus::io, -71},
        {UsbStatus::access, -71},     {UsbStatus::busy, -71},
    };
    for (const auto& [status, urb] : wire) {
        EXPECT_EQ(urbStatusOf(status), urb) << usb::usbStatusName(status);
        const UsbStatus back = usbStatusOf(urb);
        EXPECT_EQ(back, status == UsbStatus::access || status == UsbStatus::busy ? UsbStatus::io : status);
    }
    // -19 is accepted as a second value for gone, though gone itself is sent as -108.
    EXPECT_EQ(usbStatusOf(-19), UsbStatus::gone);  // ENODEV, as the kernel's server says it
    // Positive values, both extremes and an unlisted negative all fall back to io.
    for (const int32_t odd : {INT32_MIN, INT32_MAX, 32, -104, 1})
        EXPECT_EQ(usbStatusOf(odd), UsbStatus::io) << odd;
}

}  // namespace
