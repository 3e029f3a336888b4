/*
 * Tests that read a usbmon capture into a recording and then replay it as the oscilloscope's
 * answers. The Capture helper writes one submit packet and one completion packet per control
 * transfer through usbmon::CaptureWriter. ReplayTest reads that file with sim::readRecording,
 * wraps the result in a sim::Replay whose report lines collect in `reports`, and puts requests to
 * it in order through `ask`. The tests check which transfers a recording keeps, that matching
 * requests get the recorded answers, that the first differing request stalls and is reported once,
 * and how recorded error statuses become UsbStatus values.
 */
#include "simulator/replay.h"

#include <gtest/gtest.h>

#include "platform/usbmon/capture.h"
#include "tests/support/bytes.h"
#include "tests/support/scratch_dir.h"

namespace {

using test::Bytes;
using test::hexBytes;
using usb::UsbSetup;
using usb::UsbStatus;

// Decodes the hex text and copies the first s.size() bytes into an 8-byte setup packet, so the
// text must hold at least 16 hex digits.
UsbSetup setupOf(const char* hex) {
    const Bytes b = hexBytes(hex);
    UsbSetup s{};
    std::copy_n(b.begin(), s.size(), s.begin());
    return s;
}

// Writes a capture as the kernel does: a submit and a completion per
// transfer, on any bus and device.
class Capture {
public:
    // If the writer cannot be created, the test fails with the reason that create put in `error`.
    explicit Capture(std::string path) : d_path(std::move(path)) {
        std::string error;
        d_writer = usbmon::CaptureWriter::create(d_path, error);
        EXPECT_TRUE(d_writer) << error;
    }
    // A control transfer: OUT data or the IN answer, and its status.
    Capture& control(const char* setup, const Bytes& data, int32_t status = 0, uint8_t device = 2,
                     bool complete = true) {
        // The submit and the completion share one URB id, and each call takes the next one, so the
        // reader can pair the two packets.
        usbmon::Packet p;
        p.id = ++d_urb;
        p.bus = 1;
        p.device = device;
        p.setup = setupOf(setup);
        const bool in = usb::setupIn(p.setup);
        // IN transfers go to endpoint 0x80 and OUT transfers to 0x00; the direction comes from bit
        // 7 of the setup's first byte.
        p.endpoint = in ? 0x80 : 0x00;
        p.setupFlag = usbmon::FLAG_PRESENT;
        p.dataFlag = in ? usbmon::FLAG_IN_SUBMIT : usbmon::FLAG_PRESENT;
        // The kernel marks a pending submit with -EINPROGRESS, and its length is the setup's
        // wLength rather than the size of the data.
        p.status = -usb::ERR_EINPROGRESS;
        p.length = usb::setupLength(p.setup);
        // Only an OUT submit carries its data; an IN submit carries none, and its answer arrives
        // with the completion.
        d_writer->write(p, in ? Bytes{} : data);
        // With no completion the transfer stays open, and readRecording counts it in `unanswered`
        // instead of keeping it.
        if (!complete) return *this;
        p.type = usbmon::EVENT_COMPLETE;
        p.setupFlag = usbmon::FLAG_NO_SETUP;
        p.setup = {};
        p.dataFlag = in ? usbmon::FLAG_PRESENT : usbmon::FLAG_OUT_COMPLETE;
        p.status = status;
        // A failed completion reports length 0 and carries no data, so a recorded error never
        // brings an IN answer with it.
        p.length = status == 0 ? static_cast<uint32_t>(data.size()) : 0;
        d_writer->write(p, in && status == 0 ? data : Bytes{});
        return *this;
    }
    // Flushes and closes the writer before the file is handed back, so readRecording sees every
    // packet.
    std::string done() {
        EXPECT_TRUE(d_writer->flush());
        d_writer.reset();
        return d_path;
    }

private:
    std::string d_path;
    std::unique_ptr<usbmon::CaptureWriter> d_writer;
    uint64_t d_urb = 0;
};

// An 18-byte device descriptor; bytes 8-9 (a8 0d) give vendor 0x0DA8 and bytes 10-11 (11 00) give
// product 0x0011, read low byte first.
const Bytes DEVICE_0011 = hexBytes("12010002ffffff40a80d110000010102 0001");

struct ReplayTest : ::testing::Test {
    test::ScratchDir dir;
    std::vector<std::string> reports;
    // Numbers the capture files, so each session() in a test writes its own file.
    int sessions = 0;

    sim::Recording read(Capture& capture) {
        std::string error;
        auto r = sim::readRecording(capture.done(), error);
        EXPECT_TRUE(r) << error;
        // On failure this returns an empty Recording, so a test goes on to its own checks after
        // the EXPECT.
        return r ? *r : sim::Recording{};
    }
    // A D0, a D1 write of 0x5A at 0x0123 and a C7 read of 0x1000, among a
    // hub's traffic and the enumeration's standard requests.
    sim::Recording session() {
        // Six transfers are written, and each takes two frames: a hub request on device 1,
        // GET_DESCRIPTOR, a vendor OUT with no data, the D1 write, SET_CONFIGURATION and the C7
        // read.
        Capture c((dir / ("session-" + std::to_string(++sessions) + ".pcap")).string());
        c.control("a000000000000400", hexBytes("03010000"), 0, 1)  // the hub, device 1
            .control("8006000100001200", DEVICE_0011)
            .control("4000000000000000", {})
            .control("40d1230100000100", hexBytes("5a"))
            .control("0009010000000000", {})
            .control("c0c7001000000400", hexBytes("b2a80d01"));
        return read(c);
    }
    sim::Replay replay(sim::Recording recording) {
        return sim::Replay(std::move(recording), [this](const std::string& line) { reports.push_back(line); });
    }
    // `transferred` starts at 99 so a count that answer leaves unset shows up; the answer is cut
    // to min(transferred, data.size()) so it never reaches past the buffer.
    UsbStatus ask(sim::Replay& r, const char* setup, Bytes data, Bytes* answer = nullptr, size_t* moved = nullptr) {
        size_t transferred = 99;
        const UsbStatus s = r.answer(0, setupOf(setup), data, transferred);
        if (answer) *answer = Bytes(data.begin(), data.begin() + static_cast<long>(std::min(transferred, data.size())));
        if (moved) *moved = transferred;
        return s;
    }
};

// The hub's transfer is dropped and the two standard requests are only counted. The D1 write is
// the fourth transfer of the capture, so its packets are frames 7 and 8.
TEST_F(ReplayTest, ReadsTheOscilloscopesProtocolLeavingTheRestOut) {
    const sim::Recording r = session();
    EXPECT_EQ(r.bus, 1);
    EXPECT_EQ(r.device, 2);
    EXPECT_EQ(r.productId(), 0x0011);
    EXPECT_EQ(r.standardRequests, 2u);
    ASSERT_EQ(r.transfers.size(), 3u);
    EXPECT_EQ(r.transfers[1].setup, setupOf("40d1230100000100"));
    EXPECT_EQ(r.transfers[1].out, hexBytes("5a"));
    EXPECT_EQ(r.transfers[1].submitFrame, 7u);
    EXPECT_EQ(r.transfers[1].completeFrame, 8u);
    EXPECT_EQ(r.transfers[2].in, hexBytes("b2a80d01"));
}

// The three vendor transfers are asked in their recorded order; the C7 read's 4-byte buffer of
// 0xEE is overwritten with the recorded answer.
TEST_F(ReplayTest, AnswersAsRecordedToTheEnd) {
    sim::Replay r = replay(session());
    Bytes answer;
    size_t moved = 0;
    EXPECT_EQ(ask(r, "4000000000000000", {}), UsbStatus::ok);
    EXPECT_EQ(ask(r, "40d1230100000100", hexBytes("5a"), nullptr, &moved), UsbStatus::ok);
    EXPECT_EQ(moved, 1u);
    EXPECT_EQ(ask(r, "c0c7001000000400", Bytes(4, 0xEE), &answer), UsbStatus::ok);
    EXPECT_EQ(answer, hexBytes("b2a80d01"));
    EXPECT_TRUE(r.complete());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(r.summary(), "replayed 3 of 3 recorded transfers");
}

// Whatever differs is answered as stalled and named once, with both
// versions; every request after it stalls too, unnamed.
TEST_F(ReplayTest, ARequestThatDiffersStallsAndIsNamedOnce) {
    // Each case differs at transfer 2, after the first transfer has matched. For an IN request the
    // report shows its length ("in 4") in place of data.
    struct Case {
        const char* name;
        const char* setup;
        Bytes data;
        std::string report;
    } cases[] = {
        {"another address", "40d1240100000100", hexBytes("5a"),
         "transfer 2 (capture frames 7 and 8) differs from the recording: recorded 40 d1 23 01 00 00 01 00 "
         "out 5a, asked 40 d1 24 01 00 00 01 00 out 5a; answered as stalled"},
        {"other data", "40d1230100000100", hexBytes("5b"),
         "transfer 2 (capture frames 7 and 8) differs from the recording: recorded 40 d1 23 01 00 00 01 00 "
         "out 5a, asked 40 d1 23 01 00 00 01 00 out 5b; answered as stalled"},
        {"out of order", "c0c7001000000400", Bytes(4, 0),
         "transfer 2 (capture frames 7 and 8) differs from the recording: recorded 40 d1 23 01 00 00 01 00 "
         "out 5a, asked c0 c7 00 10 00 00 04 00 in 4; answered as stalled"},
    };
    // Each case builds a new Replay from a new capture, because once a request has differed the
    // replay keeps stalling.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        sim::Replay r = replay(session());
        ASSERT_EQ(ask(r, "4000000000000000", {}), UsbStatus::ok);
        EXPECT_EQ(ask(r, c.setup, c.data), UsbStatus::stall);
        EXPECT_EQ(reports, std::vector<std::string>{c.report});
        // The recorded request itself no longer answers.
        EXPECT_EQ(ask(r, "40d1230100000100", hexBytes("5a")), UsbStatus::stall);
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_FALSE(r.complete());
        // Only the first transfer counts as replayed; the stalled ones do not.
        EXPECT_EQ(r.summary(), "replayed 1 of 3 recorded transfers; then a request differed from the recording");
    }
}

// A recording of a single transfer: the first request is answered, and the second is reported as
// coming after the last.
TEST_F(ReplayTest, ARequestAfterTheEndStalls) {
    Capture c((dir / "short.pcap").string());
    c.control("4000000000000000", {});
    sim::Replay r = replay(read(c));
    EXPECT_EQ(ask(r, "4000000000000000", {}), UsbStatus::ok);
    EXPECT_EQ(ask(r, "40b5000000000100", hexBytes("01")), UsbStatus::stall);
    EXPECT_EQ(reports, std::vector<std::string>{"transfer 2 comes after the recording's last (1): asked "
                                                "40 b5 00 00 00 00 01 00 out 01; answered as stalled"});
}

// Error completions map to statuses: EPIPE to stall, ENOENT to timeout, ESHUTDOWN to gone. The
// fourth transfer has no completion, so only three are replayed and complete() still holds.
TEST_F(ReplayTest, RecordedFailuresAreAnsweredAsTheyCame) {
    Capture c((dir / "failures.pcap").string());
    c.control("40d1000100000100", hexBytes("01"), -usb::ERR_EPIPE)
        .control("40d1010100000100", hexBytes("02"), -usb::ERR_ENOENT)      // the host gave up: a timeout
        .control("40d1020100000100", hexBytes("03"), -usb::ERR_ESHUTDOWN)   // unplugged
        .control("40d1030100000100", hexBytes("04"), 0, 2, false);          // no completion: left out
    const sim::Recording recording = read(c);
    EXPECT_EQ(recording.unanswered, 1u);
    sim::Replay r = replay(recording);
    EXPECT_EQ(ask(r, "40d1000100000100", hexBytes("01")), UsbStatus::stall);
    EXPECT_EQ(ask(r, "40d1010100000100", hexBytes("02")), UsbStatus::timeout);
    EXPECT_EQ(ask(r, "40d1020100000100", hexBytes("03")), UsbStatus::gone);
    EXPECT_TRUE(r.complete());
    EXPECT_TRUE(reports.empty());
}

// Behind the device model: the standard requests stay the model's, a
// recorded unplug takes the device off the bus.
TEST_F(ReplayTest, TheModelAnswersTheStandardRequestsAndLeavesOnAnUnplug) {
    Capture c((dir / "unplug.pcap").string());
    c.control("40d1000000000100", hexBytes("b2"), -usb::ERR_ESHUTDOWN);
    // The scope is built with product 0x0011 and hands its vendor requests to the Replay, which
    // gets a null report callback.
    sim::Scope scope(0x0011);
    scope.answerFrom(std::make_shared<sim::Replay>(read(c), nullptr));
    Bytes descriptor(18);
    size_t moved = 0;
    EXPECT_EQ(scope.control(setupOf("8006000100001200"), descriptor, 0, moved), UsbStatus::ok);
    // The descriptor comes from the model, whose product 0x0011 is at bytes 10-11, and not from
    // the capture.
    EXPECT_EQ(usb::le16(descriptor, 10), 0x0011);
    Bytes b2 = hexBytes("b2");
    // The recorded ESHUTDOWN comes back as gone and also leaves the scope unplugged.
    EXPECT_EQ(scope.control(setupOf("40d1000000000100"), b2, 0, moved), UsbStatus::gone);
    EXPECT_TRUE(scope.unplugged());
}

// Traffic on the hub alone has no vendor request, so no device qualifies and readRecording refuses
// the file.
TEST_F(ReplayTest, ACaptureWithoutTheOscilloscopeIsRefused) {
    Capture c((dir / "hub.pcap").string());
    c.control("a000000000000400", hexBytes("03010000"), 0, 1);
    std::string error;
    EXPECT_FALSE(sim::readRecording(c.done(), error));
    EXPECT_EQ(error, (dir / "hub.pcap").string() +
                         ": no device in it was sent a vendor request: not a recording of the oscilloscope");
}

}  // namespace
