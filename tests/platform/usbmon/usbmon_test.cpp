/*
 * Checks the usbmon packet layout and the pcap files that carry it. Packet encode and decode are
 * tested against the 64-byte kernel layout, first with a hex dump that can be checked by hand and
 * then as a round trip over edge values. CaptureWriter creates a new pcap of link type 220 and
 * appends one record per write, each a packet header followed by its data, and the file is read
 * only after flush succeeds. CaptureReader opens such a file, refuses other link types and files
 * that are no capture, and hands back records one at a time through next, numbered from frame 1.
 */
#include "platform/usbmon/capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/bytes.h"
#include "tests/support/scratch_dir.h"

namespace {

using test::Bytes;
using test::hexBytes;
using test::hexDump;
using namespace usbmon;

// A control IN submit as the kernel writes one for C0 C7 00 10 00 00 40 00.
Packet readSubmit() {
    // The fields are chosen so the hex dump below can be checked by hand: a 64-bit id, and a
    // control IN with setup present asking for 64 bytes.
    Packet p;
    p.id = 0xFFFF888004D2C3C0;
    p.type = EVENT_SUBMIT;
    p.transferType = XFER_CONTROL;
    p.endpoint = 0x80;
    p.device = 5;
    p.bus = 3;
    p.setupFlag = FLAG_PRESENT;
    p.dataFlag = FLAG_IN_SUBMIT;
    p.seconds = 1700000000;
    p.microseconds = 123456;
    p.status = -115;
    p.length = 64;
    p.setup = {0xC0, 0xC7, 0x00, 0x10, 0x00, 0x00, 0x40, 0x00};
    p.flags = URB_DIR_IN;
    return p;
}

TEST(UsbmonPacket, IsTheKernelsLayoutLittleEndian) {
    std::array<uint8_t, packet::SIZE> out;
    out.fill(0xAA);  // every byte must be written
    encode(readSubmit(), out);
    // Each row is eight of the 64 bytes, and multi-byte fields are little-endian. So the id
    // 0xFFFF888004D2C3C0 starts c0 c3, and microseconds 123456, which is 0x0001E240, is written 40
    // e2 01 00.
    EXPECT_EQ(hexDump(Bytes(out.begin(), out.end())),
              "c0c3d2048088ffff"   // id
              "530280050300003c"   // 'S', control, ep 0x80, device 5, bus 3, setup there, '<'
              "00f1536500000000"   // seconds
              "40e201008dffffff"   // microseconds, status -115
              "4000000000000000"   // length 64, nothing captured
              "c0c7001000004000"   // the setup packet
              "0000000000000000"   // interval, start frame
              "0002000000000000"); // flags (URB_DIR_IN), descriptors
    EXPECT_EQ(decode(out), readSubmit());
}

TEST(UsbmonPacket, DecodesEveryField) {
    // The values cover edges the first test misses: negative seconds and interval, a bus above
    // 255, a length using all four bytes, and flags with the top bit set.
    Packet p;
    p.id = 0x0102030405060708;
    p.type = EVENT_COMPLETE;
    p.transferType = XFER_BULK;
    p.endpoint = 0x82;
    p.device = 127;
    p.bus = 0x1234;
    p.dataFlag = FLAG_PRESENT;
    p.seconds = -2;
    p.microseconds = 999999;
    p.status = -32;
    p.length = 0x01020304;
    p.captured = 512;
    p.interval = -1;
    p.startFrame = 7;
    p.flags = 0x80000001;
    p.descriptors = 3;
    std::array<uint8_t, packet::SIZE> bytes{};
    encode(p, bytes);
    EXPECT_EQ(decode(bytes), p);
}

struct CaptureFile : ::testing::Test {
    // dir is declared before path, so it is constructed first and exists when path is built from
    // it.
    test::ScratchDir dir;
    std::string path = (dir / "rec.pcap").string();
};

TEST_F(CaptureFile, HoldsTheRecordsAsWrittenInALinkType220Pcap) {
    std::string error;
    auto writer = CaptureWriter::create(path, error);
    ASSERT_TRUE(writer) << error;
    Packet out = readSubmit();
    // The submit becomes a control OUT carrying one data byte, so the first record holds 64 + 1
    // bytes.
    out.endpoint = 0x00;
    out.setup = {0x40, 0xD1, 0x23, 0x01, 0x00, 0x00, 0x01, 0x00};
    out.dataFlag = FLAG_PRESENT;
    out.length = 1;
    writer->write(out, hexBytes("5a"));
    Packet done = out;
    done.type = EVENT_COMPLETE;
    done.setupFlag = FLAG_NO_SETUP;
    done.setup = {};
    done.dataFlag = FLAG_OUT_COMPLETE;
    done.status = 0;
    writer->write(done, {});
    ASSERT_TRUE(writer->flush()) << writer->error();

    // The file's own header: pcap, little-endian, version 2.4, link type 220.
    const Bytes file = test::readFile(path);
    ASSERT_GE(file.size(), 24u);
    EXPECT_EQ(hexDump(Bytes(file.begin(), file.begin() + 4)), "d4c3b2a1");
    EXPECT_EQ(hexDump(Bytes(file.begin() + 20, file.begin() + 24)), "dc000000");
    // The file has 24 bytes of file header. Then each record has 16 bytes of record header and the
    // 64-byte packet plus its data: 64 + 1 for the submit and 64 for the completion.
    EXPECT_EQ(file.size(), 24 + 16 + 65 + 16 + 64u);  // two record headers, two packets

    auto reader = CaptureReader::open(path, error);
    ASSERT_TRUE(reader) << error;
    CaptureRecord r;
    ASSERT_TRUE(reader->next(r, error)) << error;
    EXPECT_EQ(r.frame, 1u);
    // The record read back has captured set to the data's length, 1, though it was 0 in the packet
    // passed to write.
    out.captured = 1;
    EXPECT_EQ(r.header, out);
    EXPECT_EQ(r.data, hexBytes("5a"));
    ASSERT_TRUE(reader->next(r, error)) << error;
    EXPECT_EQ(r.frame, 2u);
    EXPECT_EQ(r.header, done);
    EXPECT_TRUE(r.data.empty());
    // At the end, next returns false with an empty error, which is how the end of the file differs
    // from a broken one.
    EXPECT_FALSE(reader->next(r, error));
    EXPECT_EQ(error, "");
}

TEST_F(CaptureFile, IsNeverWrittenOverNorThroughALink) {
    const std::string target = dir.write("earlier.pcap", "earlier");
    std::filesystem::create_symlink(target, dir / "link.pcap");
    std::string error;
    // create refuses an existing file and a link to one, and the target's content is left as it
    // was.
    EXPECT_FALSE(CaptureWriter::create(target, error));
    EXPECT_EQ(error, "cannot create " + target + ": File exists");
    EXPECT_FALSE(CaptureWriter::create((dir / "link.pcap").string(), error));
    EXPECT_EQ(test::readFile(target), Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
}

TEST_F(CaptureFile, ReaderRefusesWhatIsNotAUsbmonCapture) {
    // An Ethernet capture (link type 1), and a file that is no capture.
    dir.write("ethernet.pcap", std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
                                   std::string("\xff\xff\x00\x00\x01\x00\x00\x00", 8));
    dir.write("text.pcap", "not a capture at all, only words");
    std::string error;
    // The ethernet file has a valid pcap header with link type 1, so the refusal comes from the
    // link-type check and names it. The text file fails earlier, with its path in the message.
    EXPECT_FALSE(CaptureReader::open((dir / "ethernet.pcap").string(), error));
    EXPECT_NE(error.find("not a usbmon capture (link type 1, EN10MB"), std::string::npos) << error;
    EXPECT_FALSE(CaptureReader::open((dir / "text.pcap").string(), error));
    EXPECT_NE(error.find("text.pcap: "), std::string::npos) << error;
}

TEST_F(CaptureFile, ARecordShorterThanAHeaderIsBroken) {
    std::string error;
    auto writer = CaptureWriter::create(path, error);
    ASSERT_TRUE(writer);
    writer->write(readSubmit(), {});
    ASSERT_TRUE(writer->flush());
    writer.reset();
    // Cut the record's length fields down to 10 bytes, and the file with them.
    Bytes file = test::readFile(path);
    // Offsets 8 and 12 of the first record header are its captured and original lengths. Since 64
    // fits in one byte, changing only their low bytes makes both 10. The file is cut to match, so
    // the record is complete but shorter than the 64-byte header.
    file[24 + 8] = 10;
    file[24 + 12] = 10;
    file.resize(24 + 16 + 10);
    std::filesystem::remove(path);
    dir.write("rec.pcap", std::string(file.begin(), file.end()));
    auto reader = CaptureReader::open(path, error);
    ASSERT_TRUE(reader) << error;
    CaptureRecord r;
    EXPECT_FALSE(reader->next(r, error));
    EXPECT_EQ(error, "record 1 is shorter than a usbmon header");
}

}  // namespace
