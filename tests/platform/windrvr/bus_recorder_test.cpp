// The recording bus: the bus suite through it (it changes nothing a caller
// sees), and the records it writes for each kind of call.
#include "platform/windrvr/bus_recorder.h"

#include <gtest/gtest.h>

#include "platform/usbmon/capture.h"
#include "platform/windrvr/bus_sim.h"
#include "tests/platform/windrvr/bus_suite.h"
#include "tests/support/bytes.h"
#include "tests/support/scratch_dir.h"

namespace test {
namespace {

using windrvr::BusNotice;
using windrvr::ControlRequest;
using windrvr::RecordingBus;
using windrvr::TransferRecorder;

// Opens a capture file at path and wraps it in a recorder that reports to notices. A failed create
// fails the test with the writer's message.
std::shared_ptr<TransferRecorder> recorderInto(const std::string& path, windrvr::NoticeSink notices = {}) {
    std::string error;
    auto file = usbmon::CaptureWriter::create(path, error);
    EXPECT_TRUE(file) << error;
    return std::make_shared<TransferRecorder>(std::move(file), path, std::move(notices));
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, BusTest,
    ::testing::Values(BusFactory{"recorded_sim", [](std::vector<std::shared_ptr<sim::Scope>> scopes) {
        // Static, so the directory outlives every bus this factory makes; the counter gives each
        // bus its own file.
        static ScratchDir dir;
        static int made = 0;
        const std::string path = (dir / ("suite-" + std::to_string(++made) + ".pcap")).string();
        return std::make_shared<RecordingBus>(std::make_shared<windrvr::SimBus>(std::move(scopes)),
                                              recorderInto(path));
    }}),
    busName);

// Reads back every record. The loop ends when next returns false, and an empty error then means
// the end of the file rather than a read failure.
std::vector<usbmon::CaptureRecord> recordsOf(const std::string& path) {
    std::string error;
    auto reader = usbmon::CaptureReader::open(path, error);
    EXPECT_TRUE(reader) << error;
    std::vector<usbmon::CaptureRecord> out;
    usbmon::CaptureRecord r;
    while (reader && reader->next(r, error)) out.push_back(r);
    EXPECT_EQ(error, "");
    return out;
}

// Turns a hex string into the eight setup bytes; copy_n reads eight, so the string must hold at
// least that many.
usb::UsbSetup setupOf(const char* hex) {
    const Bytes b = hexBytes(hex);
    usb::UsbSetup s{};
    std::copy_n(b.begin(), s.size(), s.begin());
    return s;
}

struct RecordingBusTest : ::testing::Test {
    ScratchDir dir;
    std::string path = (dir / "rec.pcap").string();
    std::shared_ptr<sim::Scope> scope = std::make_shared<sim::Scope>(0x0011);
    std::vector<BusNotice> notices;
    // The recorder's notices go into the fixture's vector, so a test can assert that none were
    // raised.
    RecordingBus bus{std::make_shared<windrvr::SimBus>(std::vector{scope}),
                     recorderInto(path, [this](const BusNotice& n) { notices.push_back(n); })};

    // Scans with no filter, expects exactly one device and attaches it. The tests below find that
    // the first four records are the two descriptor reads, each as a submit and a completion.
    uint32_t attach() {
        const auto found = bus.scan(windrvr::DeviceFilter::any());
        EXPECT_EQ(found.size(), 1u);
        std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};
        EXPECT_EQ(bus.attach(found.at(0).id, info), usb::UsbStatus::ok);
        return found.at(0).id;
    }
    // One control transfer with a 500 ms limit; the moved count is discarded.
    usb::UsbStatus control(uint32_t id, const char* setup, Bytes& data) {
        size_t moved = 0;
        return bus.control(id, setupOf(setup), data, 500, moved);
    }
};

// One submit and one completion per transfer, as the kernel writes them.
TEST_F(RecordingBusTest, WritesEachTransferAsTheKernelDoes) {
    const uint32_t id = attach();
    Bytes write = hexBytes("5a"), read(64, 0xEE), none;
    ASSERT_EQ(control(id, "40d1230100000100", write), usb::UsbStatus::ok);
    ASSERT_EQ(control(id, "c0c7200100004000", read), usb::UsbStatus::ok);
    // From here the device refuses request 0xD0, so the third transfer stalls.
    scope->setFaults({.refuseD0 = true});
    ASSERT_EQ(control(id, "40d0000000000000", none), usb::UsbStatus::stall);

    const auto records = recordsOf(path);
    // Two descriptor reads plus three transfers, each written as a submit and a completion record:
    // 2 × 5 = 10.
    ASSERT_EQ(records.size(), 2u * 5);
    // The device's descriptors first, as it gave them.
    EXPECT_EQ(records[0].header.setup, setupOf("8006000100001200"));
    EXPECT_EQ(records[1].data, scope->deviceDescriptor());
    EXPECT_EQ(records[2].header.setup, setupOf("8006000200001900"));
    EXPECT_EQ(records[3].data, scope->configurationDescriptor());

    const usbmon::Packet& s = records[4].header;
    EXPECT_EQ(s.type, usbmon::EVENT_SUBMIT);
    EXPECT_EQ(s.transferType, usbmon::XFER_CONTROL);
    EXPECT_EQ(s.endpoint, 0x00);
    EXPECT_EQ(s.bus, 1);
    EXPECT_EQ(s.device, 2);
    EXPECT_EQ(s.setupFlag, usbmon::FLAG_PRESENT);
    EXPECT_EQ(s.setup, setupOf("40d1230100000100"));
    EXPECT_EQ(s.status, -usb::ERR_EINPROGRESS);
    EXPECT_EQ(s.length, 1u);
    EXPECT_EQ(records[4].data, hexBytes("5a"));
    const usbmon::Packet& c = records[5].header;
    EXPECT_EQ(c.type, usbmon::EVENT_COMPLETE);
    EXPECT_EQ(c.id, s.id);
    EXPECT_EQ(c.setupFlag, usbmon::FLAG_NO_SETUP);
    EXPECT_EQ(c.dataFlag, usbmon::FLAG_OUT_COMPLETE);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.length, 1u);
    // The completion is never stamped before its submit.
    EXPECT_LE(std::make_pair(s.seconds, s.microseconds), std::make_pair(c.seconds, c.microseconds));

    // The IN read: its submit has the direction bit on the endpoint and carries no data; its
    // completion carries all 64 bytes read.
    EXPECT_EQ(records[6].header.endpoint, 0x80);
    EXPECT_EQ(records[6].header.dataFlag, usbmon::FLAG_IN_SUBMIT);
    EXPECT_EQ(records[6].header.flags, usbmon::URB_DIR_IN);
    EXPECT_TRUE(records[6].data.empty());
    EXPECT_EQ(records[7].header.length, 64u);
    EXPECT_EQ(records[7].data, read);
    EXPECT_EQ(records[9].header.status, -usb::ERR_EPIPE);
    // Each transfer gets its own id, shared only by its submit and its completion.
    EXPECT_NE(records[8].header.id, records[6].header.id);
    EXPECT_TRUE(notices.empty());
}

// What was never sent is not in it: a request refused before it was sent,
// the requests of a queue after its failure, a call on a device gone.
TEST_F(RecordingBusTest, HoldsNothingThatWasNotSent) {
    const uint32_t id = attach();
    Bytes data = hexBytes("01");
    // An unknown id is refused before anything is sent, so it leaves no record.
    EXPECT_EQ(control(id + 7, "40b5000000000100", data), usb::UsbStatus::invalid);  // no such device
    // The fault refuses the request for address 1, the second one queued. The first is done, the
    // second is sent and stalls, and the third is never sent.
    scope->setFaults({.refuseAddress = 1});
    Bytes bytes = hexBytes("b2 c3 d4");
    const std::vector<ControlRequest> queue = {
        {setupOf("40d1000000000100"), std::span(bytes).subspan(0, 1), 500},
        {setupOf("40d1010000000100"), std::span(bytes).subspan(1, 1), 500},
        {setupOf("40d1020000000100"), std::span(bytes).subspan(2, 1), 500},
    };
    const windrvr::QueueOutcome outcome = bus.controlQueue(id, queue, {});
    EXPECT_EQ(outcome.done, 1u);
    EXPECT_EQ(outcome.sent, 2u);
    scope->unplug();
    // The first call after the unplug is recorded, completing with -ESHUTDOWN. The count below
    // shows the second call is not recorded.
    EXPECT_EQ(control(id, "40b5000000000100", data), usb::UsbStatus::gone);
    EXPECT_EQ(control(id, "40b5000000000100", data), usb::UsbStatus::gone);

    const auto records = recordsOf(path);
    ASSERT_EQ(records.size(), 2u * (2 + 2 + 1));  // descriptors, two queued, the first gone
    EXPECT_EQ(records[4].header.setup, setupOf("40d1000000000100"));
    EXPECT_EQ(records[5].header.status, 0);
    EXPECT_EQ(records[6].header.setup, setupOf("40d1010000000100"));
    EXPECT_EQ(records[7].header.status, -usb::ERR_EPIPE);
    EXPECT_EQ(records[8].header.setup, setupOf("40b5000000000100"));
    EXPECT_EQ(records[9].header.status, -usb::ERR_ESHUTDOWN);
}

TEST_F(RecordingBusTest, ClearingAHaltIsTheStandardRequestOnTheWire) {
    const uint32_t id = attach();
    EXPECT_EQ(bus.clearHalt(id, sim::BULK_IN_ENDPOINT), usb::UsbStatus::ok);
    // Four records: the descriptors, the halt clearing and the bulk read.
    EXPECT_EQ(bus.abort(id, sim::BULK_IN_ENDPOINT), usb::UsbStatus::ok);  // nothing reaches the device
    Bytes samples(8);
    size_t moved = 0;
    EXPECT_EQ(bus.bulkRead(id, sim::BULK_IN_ENDPOINT, samples, 500, moved), usb::UsbStatus::ok);
    const auto records = recordsOf(path);
    ASSERT_EQ(records.size(), 2u * 4);
    // The halt is cleared by a control request that names endpoint 0x82, the same endpoint the
    // bulk read uses.
    EXPECT_EQ(records[4].header.setup, setupOf("0201000082000000"));
    EXPECT_EQ(records[6].header.transferType, usbmon::XFER_BULK);
    EXPECT_EQ(records[6].header.endpoint, 0x82);
    EXPECT_EQ(records[6].header.setupFlag, usbmon::FLAG_NO_SETUP);
    // The bulk completion carries exactly the bytes the read returned.
    EXPECT_EQ(records[7].data, samples);
}

}  // namespace
}  // namespace test
