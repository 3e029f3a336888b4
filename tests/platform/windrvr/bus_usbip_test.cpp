// The USB/IP bus: the bus suite over the virtual-scope server in this
// process, and the bus against a scripted server whose bytes are literal,
// from the protocol's tables, so that the bus and virtual-scope cannot agree
// on a dialect of their own. A server that lies about lengths or statuses
// gets no byte written past the caller's count.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "kernel/usb_windriver.h"
#include "platform/usbip/protocol.h"
#include "platform/usbip/socket.h"
#include "platform/windrvr/bus_usbip.h"
#include "tests/platform/windrvr/bus_suite.h"
#include "tests/support/bytes.h"
#include "tests/support/installed_driver.h"
#include "tests/support/usbip_script.h"
#include "tools/virtual-scope/server.h"

namespace {

// The bus together with the server it talks to; the server goes first.
class ServedUsbipBus : public windrvr::UsbipBus {
public:
    ServedUsbipBus(std::vector<std::shared_ptr<sim::Scope>> scopes,
                   std::unique_ptr<vscope::Server> server)
        : UsbipBus({{"127.0.0.1", server->port()}}),
          d_scopes(std::move(scopes)),
          d_server(std::move(server)) {}
    ~ServedUsbipBus() override { d_server->stop(); }

private:
    std::vector<std::shared_ptr<sim::Scope>> d_scopes;
    std::unique_ptr<vscope::Server> d_server;
};

std::shared_ptr<windrvr::Bus> serve(std::vector<std::shared_ptr<sim::Scope>> scopes) {
    std::vector<sim::Scope*> exported;
    for (auto& s : scopes) exported.push_back(s.get());
    vscope::ServerOptions options;
    options.port = 0;
    auto server = std::make_unique<vscope::Server>(exported, options);
    std::string error;
    if (!server->start(error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return std::make_shared<ServedUsbipBus>(std::move(scopes), std::move(server));
}

}  // namespace

namespace test {
INSTANTIATE_TEST_SUITE_P(Usbip, BusTest, ::testing::Values(BusFactory{"Usbip", serve}), busName);
}  // namespace test

namespace {

using namespace usbip;
using windrvr::BusNotice;
using windrvr::UsbStatus;
using test::Bytes;
using test::concat;
using test::hexBytes;
using test::padded;
using test::deviceRecord;
using test::importAndEnumerate;
using test::listOneScope;
using test::oneScopeList;
using test::answerEnumeration;
using test::drain;
using test::receive;
using test::retSubmit;
using test::ScriptServer;
using test::send;


const Bytes DEVLIST_REQUEST = hexBytes("0111 8005 00000000");
const Bytes& DEVICE_DESCRIPTOR = test::SCOPE_DEVICE_DESCRIPTOR;
const Bytes& CONFIGURATION = test::SCOPE_CONFIGURATION;

// A scripted server and the bus over it; the server must exist before the
// bus takes its address.
struct ScriptedDevice {
    ScriptServer server;
    windrvr::UsbipBus bus{{server.address()}};
    std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};

    // Scans and attaches the one scope, whose connection then goes on with
    // `rest`; its id.
    uint32_t attachOne(std::function<void(int)> rest) {
        server.then(listOneScope);
        auto found = bus.scan(0x0DA8, 0x0001);
        EXPECT_EQ(found.size(), 1u);
        server.then([rest](int fd) {
            importAndEnumerate(fd);
            rest(fd);
        });
        if (found.empty()) return 0;
        EXPECT_EQ(bus.attach(found[0].id, info), UsbStatus::ok);
        return found[0].id;
    }
};

class ScriptedBus : public ::testing::Test, protected ScriptedDevice {};

TEST_F(ScriptedBus, ScanSendsTheRequestAndMatchesBothIdentifiers) {
    Bytes request;
    server.then([&](int fd) {
        request = receive(fd, op::SIZE);
        send(fd, concat({hexBytes("0111 0005 00000000 00000003"),
                      deviceRecord("1-1", 2, 0x0DA8, 0x0001), hexBytes("ff000000"),
                      deviceRecord("1-2", 3, 0x0DA8, 0x0011), hexBytes("ff000000"),
                      deviceRecord("1-3", 4, 0x1234, 0x0001), hexBytes("ff000000")}));
    });
    const auto found = bus.scan(0x0DA8, 0x0001);
    EXPECT_EQ(request, DEVLIST_REQUEST);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].vendorId, 0x0DA8);
    EXPECT_EQ(found[0].productId, 0x0001);
    EXPECT_EQ(found[0].location, "usbip:127.0.0.1:" + std::to_string(server.port()) + "/1-1");
    EXPECT_EQ(found[0].description, "127.0.0.1:" + std::to_string(server.port()) + " busid 1-1");

    // The same device keeps its id on the next scan.
    server.then(listOneScope);
    const auto again = bus.scan(0x0DA8, 0x0001);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, found[0].id);
}

TEST_F(ScriptedBus, BrokenDeviceListsFindNothing) {
    const std::vector<std::pair<const char*, Bytes>> lists = {
        {"count beyond reason", hexBytes("0111 0005 00000000 ffffffff")},
        {"count without records", hexBytes("0111 0005 00000000 00000002")},
        {"wrong version", concat({hexBytes("0110 0005 00000000 00000001"), deviceRecord("1-1", 2, 0x0DA8, 1), hexBytes("ff000000")})},
        {"import reply code", concat({hexBytes("0111 0003 00000000 00000001"), deviceRecord("1-1", 2, 0x0DA8, 1), hexBytes("ff000000")})},
        {"error status", hexBytes("0111 0005 00000001 00000000")},
        {"busid without its NUL", [] {
             Bytes r = deviceRecord("1-1", 2, 0x0DA8, 1);
             std::fill(r.begin() + long(device::BUSID), r.begin() + long(device::BUSNUM), '1');
             return concat({hexBytes("0111 0005 00000000 00000001"), r, hexBytes("ff000000")});
         }()},
        {"interface records missing", concat({hexBytes("0111 0005 00000000 00000001"), deviceRecord("1-1", 2, 0x0DA8, 1)})},
    };
    for (const auto& [what, reply] : lists) {
        server.then([reply = reply](int fd) {
            receive(fd, op::SIZE);
            send(fd, reply);
        });
        EXPECT_TRUE(bus.scan(0x0DA8, 0x0001).empty()) << what;
    }
}

// No device, and the reason is kept for the user: once, not on every scan,
// and again after the server has answered in between.
TEST(UsbipBus, NoServerIsNoDeviceAndTheReasonIsReported) {
    uint16_t port;
    {
        std::string error;
        Fd probe = listenTcp("127.0.0.1", 0, error);
        port = localPort(probe.get());
    }  // closed: nobody listens there now
    std::vector<BusNotice> notices;
    windrvr::UsbipBus bus({{"127.0.0.1", port}}, [&](const BusNotice& n) { notices.push_back(n); });
    EXPECT_TRUE(bus.scan(0x0DA8, 0x0001).empty());
    EXPECT_TRUE(bus.scan(0x0DA8, 0x0011).empty());
    const BusNotice refused{BusNotice::unreachable, "127.0.0.1:" + std::to_string(port), 0, 0,
                            UsbStatus::io, "connection refused"};
    EXPECT_EQ(notices, std::vector<BusNotice>{refused});
}

TEST_F(ScriptedBus, AttachImportsThenReadsDescriptorsAndSetsTheConfiguration) {
    Bytes importRequest;
    std::vector<Bytes> submits;
    server.then(listOneScope);
    const auto found = bus.scan(0x0DA8, 0x0001);
    ASSERT_EQ(found.size(), 1u);
    server.then([&](int fd) {
        importRequest = receive(fd, import_req::SIZE);
        send(fd, concat({hexBytes("0111 0003 00000000"), deviceRecord("1-1", 2, 0x0DA8, 0x0001)}));
        for (const Bytes& answer : {DEVICE_DESCRIPTOR, Bytes(CONFIGURATION.begin(), CONFIGURATION.begin() + 9),
                                    CONFIGURATION, Bytes{}}) {
            submits.push_back(receive(fd, hdr::SIZE));
            send(fd, retSubmit(loadBe32(submits.back(), hdr::SEQNUM), 0, answer, uint32_t(answer.size())));
        }
        // one vendor write with its data byte
        submits.push_back(receive(fd, hdr::SIZE + 1));
        send(fd, retSubmit(loadBe32(submits.back(), hdr::SEQNUM), 0, {}, 1));
    });
    info.fill(0xA5);
    ASSERT_EQ(bus.attach(found[0].id, info), UsbStatus::ok);
    EXPECT_EQ(importRequest, concat({hexBytes("0111 8003 00000000"), padded("1-1", 32)}));

    // command seqnum devid direction ep | flags length start packets interval | setup
    ASSERT_EQ(submits.size(), 4u);
    EXPECT_EQ(test::hexDump(submits[0]), "00000001" "00000001" "00010002" "00000001" "00000000"
                                "00000000" "00000012" "00000000" "ffffffff" "00000000" "8006000100001200");
    EXPECT_EQ(test::hexDump(submits[1]), "00000001" "00000002" "00010002" "00000001" "00000000"
                                "00000000" "00000009" "00000000" "ffffffff" "00000000" "8006000200000900");
    EXPECT_EQ(test::hexDump(submits[2]), "00000001" "00000003" "00010002" "00000001" "00000000"
                                "00000000" "00000019" "00000000" "ffffffff" "00000000" "8006000200001900");
    EXPECT_EQ(test::hexDump(submits[3]), "00000001" "00000004" "00010002" "00000000" "00000000"
                                "00000000" "00000000" "00000000" "ffffffff" "00000000" "0009010000000000");
    const Bytes descriptors = concat({DEVICE_DESCRIPTOR, CONFIGURATION});
    EXPECT_TRUE(std::equal(descriptors.begin(), descriptors.end(), info.begin()));
    EXPECT_TRUE(std::all_of(info.begin() + long(descriptors.size()), info.end(), [](uint8_t b) { return b == 0; }));

    uint8_t byte = 0x5A;
    size_t moved = 99;
    EXPECT_EQ(bus.control(found[0].id, {0x40, 0xD1, 0x23, 0x01, 0, 0, 1, 0}, {&byte, 1}, 500, moved),
              UsbStatus::ok);
    EXPECT_EQ(moved, 1u);
    ASSERT_EQ(submits.size(), 5u);
    EXPECT_EQ(test::hexDump(submits[4]), "00000001" "00000005" "00010002" "00000000" "00000000"
                                "00000000" "00000001" "00000000" "ffffffff" "00000000" "40d1230100000100" "5a");
}

TEST(UsbipBus, AnswersAreCheckedBeforeAByteIsWritten) {
    struct Case {
        const char* what;
        int32_t status;
        uint32_t actual;
        size_t sent;
        UsbStatus expected;
        bool goneAfter;
    };
    const Case cases[] = {
        {"actual length beyond the count", 0, 64, 64, UsbStatus::gone, true},
        {"short read", 0, 2, 2, UsbStatus::ok, false},
        {"stall", -ERR_EPIPE, 0, 0, UsbStatus::stall, false},
        {"device shut down", -ERR_ESHUTDOWN, 0, 0, UsbStatus::gone, true},
        {"other error", -ERR_EPROTO, 0, 0, UsbStatus::io, false},
        // statuses no device gives: mapped, never negated
        {"most negative status", INT32_MIN, 0, 0, UsbStatus::io, false},
        {"positive status", INT32_MAX, 0, 0, UsbStatus::io, false},
        {"positive errno", ERR_EPIPE, 0, 0, UsbStatus::io, false},
    };
    for (const Case& c : cases) {
        ScriptedDevice d;
        const uint32_t id = d.attachOne([&c](int fd) {
            const Bytes h = receive(fd, hdr::SIZE);
            send(fd, retSubmit(loadBe32(h, hdr::SEQNUM), c.status, Bytes(c.sent, 0x11), c.actual));
            // a second request is answered only if the bus still believes in it
            Bytes next(hdr::SIZE);
            if (readExact(fd, next, Clock::now() + std::chrono::seconds(2)) == IoResult::ok)
                send(fd, retSubmit(loadBe32(next, hdr::SEQNUM), 0, {0x01}, 1));
        });
        ASSERT_NE(id, 0u) << c.what;
        std::array<uint8_t, 8> buffer;
        buffer.fill(0xA5);
        size_t moved = 99;
        EXPECT_EQ(d.bus.control(id, {0xC0, 0xC7, 0, 0, 0, 0, 4, 0}, std::span(buffer).first(4), 500, moved),
                  c.expected)
            << c.what;
        EXPECT_EQ(moved, c.expected == UsbStatus::ok ? c.actual : 0u) << c.what;
        for (size_t i = c.expected == UsbStatus::ok ? c.actual : 0; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xA5) << c.what << " byte " << i;
        uint8_t byte = 0;
        EXPECT_EQ(d.bus.control(id, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, {&byte, 1}, 500, moved),
                  c.goneAfter ? UsbStatus::gone : UsbStatus::ok)
            << c.what;
    }
}

TEST_F(ScriptedBus, AnUnansweredTransferIsUnlinkedAndItsLateAnswerSkipped) {
    Bytes unlinkHeader;
    std::mutex m;
    const uint32_t id = attachOne([&](int fd) {
        const Bytes first = receive(fd, hdr::SIZE);  // left unanswered until the unlink
        const Bytes u = receive(fd, hdr::SIZE);
        {
            std::lock_guard lock(m);
            unlinkHeader = u;
        }
        // too late: the answer, then the unlink's (status 0: it had completed)
        send(fd, retSubmit(loadBe32(first, hdr::SEQNUM), 0, {0x77}, 1));
        send(fd, test::retUnlink(loadBe32(u, hdr::SEQNUM)));
        const Bytes second = receive(fd, hdr::SIZE);
        send(fd, retSubmit(loadBe32(second, hdr::SEQNUM), 0, {0x01}, 1));
    });
    uint8_t byte = 0xA5;
    size_t moved = 99;
    const auto start = Clock::now();
    EXPECT_EQ(bus.control(id, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, {&byte, 1}, 50, moved), UsbStatus::timeout);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(byte, 0xA5);
    EXPECT_EQ(bus.control(id, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, {&byte, 1}, 500, moved), UsbStatus::ok);
    EXPECT_EQ(byte, 0x01);  // not the late 0x77
    std::lock_guard lock(m);
    // command seqnum devid direction ep | unlink_seqnum (the submit's: 5) | padding
    EXPECT_EQ(test::hexDump(unlinkHeader), "00000002" "00000006" "00010002" "00000001" "00000000" "00000005"
                                  "000000000000000000000000000000000000000000000000");
}

TEST_F(ScriptedBus, ALostConnectionIsAGoneDevice) {
    const uint32_t id = attachOne([](int fd) { receive(fd, hdr::SIZE + 1); });  // then closes
    uint8_t byte = 1;
    size_t moved = 0;
    EXPECT_EQ(bus.control(id, {0x40, 0xD1, 0, 0, 0, 0, 1, 0}, {&byte, 1}, 500, moved), UsbStatus::gone);
    EXPECT_EQ(bus.control(id, {0x40, 0xD1, 0, 0, 0, 0, 1, 0}, {&byte, 1}, 0, moved), UsbStatus::gone);
    std::array<uint8_t, 4> data{};
    EXPECT_EQ(bus.bulkRead(id, 0x82, data, 0, moved), UsbStatus::gone);
    EXPECT_EQ(bus.reset(id), UsbStatus::gone);
    bus.detach(id);
    bus.detach(id);  // a second time does nothing
}

// An answer that has begun must still end within the transfer's own limit
// and a small margin: a server dripping bytes, or stopping half-way, loses
// the connection instead of stretching one transfer without end.
TEST(UsbipBus, AnswersThatDoNotCompleteLoseTheConnectionInTime) {
    using Ms = std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::function<void(int fd, uint32_t seq)> answer;
    };
    const Case cases[] = {
        {"one byte per 40 ms",
         [](int fd, uint32_t seq) {
             for (uint8_t b : retSubmit(seq, 0, hexBytes("01020304"), 4)) {
                 if (sendAll(fd, Bytes{b}) != IoResult::ok) return;
                 std::this_thread::sleep_for(Ms(40));
             }
         }},
        {"half a header, then nothing",
         [](int fd, uint32_t seq) {
             const Bytes r = retSubmit(seq, 0, hexBytes("01020304"), 4);
             send(fd, Bytes(r.begin(), r.begin() + 20));
             test::drain(fd);
         }},
        {"half the data, then nothing",
         [](int fd, uint32_t seq) {
             const Bytes r = retSubmit(seq, 0, hexBytes("01020304"), 4);
             send(fd, Bytes(r.begin(), r.end() - 2));
             test::drain(fd);
         }},
    };
    for (const Case& c : cases) {
        ScriptedDevice d;
        const uint32_t id = d.attachOne([&c](int fd) {
            const Bytes h = receive(fd, hdr::SIZE);
            c.answer(fd, loadBe32(h, hdr::SEQNUM));
        });
        ASSERT_NE(id, 0u) << c.what;
        std::array<uint8_t, 4> data{};
        size_t moved = 99;
        const auto start = Clock::now();
        EXPECT_EQ(d.bus.control(id, {0xC0, 0xC7, 0, 0, 0, 0, 4, 0}, data, 500, moved), UsbStatus::gone)
            << c.what;
        const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);
        EXPECT_GE(took, Ms(500)) << c.what;
        EXPECT_LT(took, Ms(500) + windrvr::USBIP_ANSWER_MARGIN + Ms(250)) << c.what;
        EXPECT_EQ(moved, 0u) << c.what;
        uint8_t byte = 0;
        EXPECT_EQ(d.bus.control(id, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, {&byte, 1}, 500, moved),
                  UsbStatus::gone)
            << c.what;
    }
}

// Opening is bounded too: an import never answered, or answered and then
// a device that says nothing, is no device after the exchange limit.
TEST(UsbipBus, AnOpenNeverAnsweredEndsWithinTheExchangeLimit) {
    const std::function<void(int)> scripts[] = {
        [](int fd) {
            receive(fd, import_req::SIZE);
            test::drain(fd);
        },
        [](int fd) {
            test::acceptImport(fd);
            test::drain(fd);
        },
    };
    for (const auto& script : scripts) {
        ScriptServer s;
        std::vector<BusNotice> notices;
        windrvr::UsbipBus bus({s.address()}, [&](const BusNotice& n) { notices.push_back(n); });
        s.then(listOneScope);
        const auto found = bus.scan(0x0DA8, 0x0001);
        ASSERT_EQ(found.size(), 1u);
        s.then(script);
        std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};
        const auto start = Clock::now();
        EXPECT_NE(bus.attach(found[0].id, info), UsbStatus::ok);
        EXPECT_LT(Clock::now() - start, windrvr::USBIP_EXCHANGE_TIMEOUT + std::chrono::milliseconds(500));
        notices.resize(1);
        if (&script == &scripts[0]) {
            // the server is named, with what it did not do
            EXPECT_EQ(notices[0].kind, BusNotice::unreachable);
            EXPECT_EQ(notices[0].reason, "no answer in time");
        } else {
            // the device is named, with what it did not do
            EXPECT_EQ(notices[0].kind, BusNotice::cannotOpen);
            EXPECT_EQ(notices[0].status, UsbStatus::timeout);
        }
    }
}

TEST(UsbipBus, DevicesOfEveryServerJoinInServerOrder) {
    ScriptServer first, second;
    windrvr::UsbipBus bus({first.address(), second.address()});
    for (int scan = 0; scan < 2; ++scan) {
        first.then(listOneScope);
        second.then(listOneScope);
    }
    const auto found = bus.scan(0x0DA8, 0x0001);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(found[0].id, found[1].id);
    EXPECT_EQ(found[0].location, "usbip:127.0.0.1:" + std::to_string(first.port()) + "/1-1");
    EXPECT_EQ(found[1].location, "usbip:127.0.0.1:" + std::to_string(second.port()) + "/1-1");
    const auto again = bus.scan(0x0DA8, 0x0001);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].id, found[0].id);
    EXPECT_EQ(again[1].id, found[1].id);
}

// A list as a server answers it: these devices, each with one interface.
Bytes deviceList(const std::vector<Bytes>& records) {
    Bytes out = hexBytes("0111 0005 00000000 00000000");
    storeBe32(out, devlist::COUNT, uint32_t(records.size()));
    for (const Bytes& r : records) out = concat({out, r, hexBytes("ff000000")});
    return out;
}

// The command line lists both products in one listing: each server is asked
// once, and its devices of both products come in its order.
TEST(UsbipBus, OneListingAsksEachServerOnceForBothProducts) {
    ScriptServer first, second;
    first.answerDeviceLists(deviceList({deviceRecord("1-1", 2, 0x0DA8, 0x0011),
                                        deviceRecord("1-2", 3, 0x1234, 0x0001),
                                        deviceRecord("1-3", 4, 0x0DA8, 0x0001)}));
    second.answerDeviceLists(deviceList({deviceRecord("2-1", 2, 0x0DA8, 0x0001)}));
    windrvr::Driver driver({std::make_shared<windrvr::UsbipBus>(
        std::vector<windrvr::UsbipServer>{first.address(), second.address()})});
    const uint16_t both[] = {0x0001, 0x0011};
    const auto listed = driver.listDevices(0x0DA8, both);
    std::vector<std::string> seen;
    for (const auto& d : listed) seen.push_back(d.location + " " + std::to_string(d.productId));
    const std::string one = "usbip:127.0.0.1:" + std::to_string(first.port());
    const std::string two = "usbip:127.0.0.1:" + std::to_string(second.port());
    EXPECT_EQ(seen, (std::vector<std::string>{one + "/1-1 17", one + "/1-3 1", two + "/2-1 1"}));
    EXPECT_EQ(first.connections(), 1u);
    EXPECT_EQ(second.connections(), 1u);

    // The device at a location: only its own server is asked.
    const auto there = driver.deviceAt(two + "/2-1");
    ASSERT_TRUE(there);
    EXPECT_EQ(there->busId, listed[2].busId);
    EXPECT_EQ(first.connections(), 1u);
    EXPECT_EQ(second.connections(), 2u);
    const auto foreign = driver.deviceAt(one + "/1-2");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->vendorId, 0x1234);
    EXPECT_EQ(second.connections(), 2u);
}

// A device listed at the same bus id under other identifiers (an image
// with another header, after its power cycle) is another device: it gets
// an id of its own and is imported under the identifiers it has now.
TEST(UsbipBus, ADeviceBackUnderOtherIdentifiersIsAnotherDevice) {
    ScriptServer s;
    windrvr::UsbipBus bus({s.address()});
    s.answerDeviceLists(oneScopeList());
    const auto before = bus.scan(0x0DA8, 0x0001);
    ASSERT_EQ(before.size(), 1u);
    s.answerDeviceLists(deviceList({deviceRecord("1-1", 2, 0x1234, 0x5678)}));
    EXPECT_TRUE(bus.scan(0x0DA8, 0x0001).empty());
    const auto after = bus.scan(windrvr::DeviceFilter::at(before[0].location));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].id, before[0].id);
    EXPECT_EQ(after[0].vendorId, 0x1234);
    EXPECT_EQ(after[0].productId, 0x5678);

    s.then([](int fd) {
        receive(fd, import_req::SIZE);
        send(fd, concat({hexBytes("0111 0003 00000000"), deviceRecord("1-1", 2, 0x1234, 0x5678)}));
        for (int i = 0; i < 4; ++i) answerEnumeration(fd);
        drain(fd);
    });
    std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};
    EXPECT_EQ(bus.attach(before[0].id, info), UsbStatus::invalid) << "the old id is gone";
    EXPECT_EQ(bus.attach(after[0].id, info), UsbStatus::ok);
}

// A server named twice, however written, is one server: asked once per
// scan, its devices listed once (so that an update does not write one
// oscilloscope twice, nor find it busy with itself), and the repetition
// reported once. A name that does not resolve is a server of its own.
TEST(UsbipBus, AServerNamedTwiceIsAskedOnce) {
    ScriptServer server, other;
    server.answerDeviceLists(oneScopeList());
    other.answerDeviceLists(oneScopeList());
    const std::string port = std::to_string(server.port());
    const std::string otherPort = std::to_string(other.port());
    struct Case {
        std::string setting;
        size_t devices;
        std::string shownAs;  // the host in the first device's location
        std::vector<std::pair<std::string, std::string>> repeated;  // as named, the first one
    };
    const Case cases[] = {
        {"127.0.0.1:" + port + ",127.0.0.1:" + port, 1, "127.0.0.1",
         {{"127.0.0.1:" + port, "127.0.0.1:" + port}}},
        {"127.1:" + port + ", 127.0.0.1:" + port, 1, "127.1", {{"127.0.0.1:" + port, "127.1:" + port}}},
        {"localhost:" + port + ",127.0.0.1:" + port + ",[::ffff:127.0.0.1]:" + port, 1, "localhost",
         {{"127.0.0.1:" + port, "localhost:" + port}, {"[::ffff:127.0.0.1]:" + port, "localhost:" + port}}},
        {"127.0.0.1:" + port + ",127.0.0.1:" + otherPort, 2, "127.0.0.1", {}},
        {"no-such-host.invalid:" + port + ",127.0.0.1:" + port, 1, "127.0.0.1", {}},
    };
    for (const Case& c : cases) {
        std::string error;
        auto servers = windrvr::parseUsbipServers(c.setting, error);
        ASSERT_TRUE(servers) << error;
        std::vector<BusNotice> notices;
        windrvr::UsbipBus bus(*servers, [&](const BusNotice& n) { notices.push_back(n); });
        const size_t asked = server.connections() + other.connections();
        for (int scan = 0; scan < 2; ++scan) {
            const auto found = bus.scan(0x0DA8, 0x0001);
            ASSERT_EQ(found.size(), c.devices) << c.setting;
            EXPECT_EQ(found[0].location, "usbip:" + c.shownAs + ":" + port + "/1-1") << "named as it first was";
        }
        EXPECT_EQ(server.connections() + other.connections() - asked, 2 * c.devices) << c.setting;
        std::vector<std::pair<std::string, std::string>> repeated;
        for (const BusNotice& n : notices)
            if (n.kind == BusNotice::duplicateServer) repeated.emplace_back(n.where, n.reason);
        EXPECT_EQ(repeated, c.repeated) << c.setting;
    }
}

// The window program's open scans for one product, then for the other: a
// server that does not answer in time costs that time once, not twice;
// one that answers is asked again.
TEST(UsbipBus, ASilentServerIsWaitedForOncePerOpen) {
    ScriptServer silent, answering;
    silent.always(test::drain);
    answering.answerDeviceLists(deviceList({}));
    std::vector<BusNotice> notices;
    test::InstalledDriver driver(std::make_shared<windrvr::UsbipBus>(
        std::vector<windrvr::UsbipServer>{silent.address(), answering.address()},
        [&](const BusNotice& n) { notices.push_back(n); }));
    {
        USBWinDriver connection;
        EXPECT_FALSE(connection.open());  // no device: both products scanned
    }
    EXPECT_EQ(silent.connections(), 1u);
    EXPECT_EQ(answering.connections(), 2u);
    const uint16_t both[] = {0x0001, 0x0011};
    EXPECT_TRUE(driver->listDevices(0x0DA8, both).empty());
    EXPECT_EQ(silent.connections(), 1u);
    EXPECT_EQ(notices, (std::vector<BusNotice>{{BusNotice::unreachable,
                                                "127.0.0.1:" + std::to_string(silent.port()), 0, 0,
                                                UsbStatus::io, "no answer in time"}}));
}

}  // namespace

namespace {

using test::Answer;
using test::Request;
using windrvr::ControlRequest;
using windrvr::ControlResult;

// A bus keeping `inFlight` requests of a queue in flight, to one
// oscilloscope of the model behind a server that may spoil its answers.
struct QueuedDevice {
    QueuedDevice(test::Spoil spoil, unsigned inFlight) : bus({server.address()}, {}, inFlight) {
        server.answerDeviceLists(oneScopeList());
        server.always([this, spoil](int fd) {
            test::acceptImport(fd);
            test::serveFromModel(fd, scope, spoil);
        });
        const auto found = bus.scan(0x0DA8, 0x0001);
        EXPECT_EQ(found.size(), 1u);
        std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};
        if (!found.empty() && bus.attach(found[0].id, info) == UsbStatus::ok) id = found[0].id;
    }
    test::QueueRun run(std::span<const ControlRequest> requests) {
        test::QueueRun out;
        const windrvr::QueueCallbacks callbacks{
            {}, [&](size_t i, const ControlResult& r) { out.results.emplace_back(i, r); }};
        out.outcome = bus.controlQueue(id, requests, callbacks);
        return out;
    }

    sim::Scope scope;
    ScriptServer server;
    windrvr::UsbipBus bus;
    uint32_t id = 0;
};

bool writes(const Request& r, uint16_t address) {
    return r.is(0xD1) && usb::setupValue(r.setup) == address;
}

// With requests in flight, whatever the server does: no request is sent
// after the first failure is known, what was in flight is answered,
// cancelled or of unknown fate, each counted, and the EEPROM holds exactly
// the writes acknowledged (expectTruth). Each ends within the limit of the
// requests it waited for and a margin.
TEST(UsbipBus, AQueueEndsTruthfullyAgainstAHostileServer) {
    constexpr unsigned K = 8;
    constexpr uint16_t AT = 10;  // the write the trouble comes with
    struct Case {
        const char* what;
        std::function<void(sim::Scope&)> fault;  // the device's own
        test::Spoil spoil;                       // the server's
        std::optional<size_t> failAt;            // none: the queue completes
        bool orEarlier;  // answers on their way may go with the connection
        ControlResult::Fate fate;
        UsbStatus status;
    };
    const auto at = [](Answer::How how) {
        return [how](const Request& r, Answer& a) {
            if (writes(r, AT)) a.how = how;
        };
    };
    const Case cases[] = {
        {"a refused write",
         [](sim::Scope& s) {
             sim::Faults f;
             f.failTransfer = s.transferCount() + AT + 1;
             s.setFaults(f);
         },
         {}, AT, false, ControlResult::answered, UsbStatus::stall},
        {"an unplug",
         [](sim::Scope& s) {
             sim::Faults f;
             f.unplugAfter = s.transferCount() + AT;
             s.setFaults(f);
         },
         {}, AT, false, ControlResult::answered, UsbStatus::gone},
        {"a server that dies", {}, at(Answer::hangUp), AT, true, ControlResult::unknown, UsbStatus::gone},
        {"a server that goes silent", {}, at(Answer::never), AT, false, ControlResult::unknown,
         UsbStatus::timeout},
        {"an answer dripped a byte at a time", {}, at(Answer::drip), AT, false, ControlResult::unknown,
         UsbStatus::gone},
        {"an answer claiming more than was sent", {},
         [](const Request& r, Answer& a) {
             if (writes(r, AT)) a.actual = 64;
         },
         AT, false, ControlResult::unknown, UsbStatus::gone},
        {"answers out of order", {}, at(Answer::later), std::nullopt, false, ControlResult::answered,
         UsbStatus::ok},
        {"an answer given twice", {}, at(Answer::twice), AT + 1, false, ControlResult::unknown,
         UsbStatus::gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueuedDevice d(c.spoil, K);
        ASSERT_NE(d.id, 0u);
        if (c.fault) c.fault(d.scope);
        std::vector<uint8_t> bytes(40);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
        const std::vector<ControlRequest> requests = test::eepromWrites(0, bytes);
        const auto before = d.scope.eeprom();

        const auto start = Clock::now();
        const test::QueueRun run = d.run(requests);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500) + windrvr::USBIP_ANSWER_MARGIN +
                                            std::chrono::milliseconds(500));
        test::expectTruth(run, requests, before, d.scope.eeprom());
        if (!c.failAt) {
            EXPECT_TRUE(run.outcome.complete(requests.size()));
            EXPECT_EQ(d.scope.eeprom()[AT], bytes[AT]);
            continue;
        }
        ASSERT_TRUE(run.outcome.failure);
        if (c.orEarlier) {
            EXPECT_LE(run.outcome.done, *c.failAt);
        } else {
            EXPECT_EQ(run.outcome.done, *c.failAt);
        }
        EXPECT_EQ(run.outcome.failure->fate, c.fate);
        EXPECT_EQ(run.outcome.failure->status, c.status);
        // Nothing sent once the failure was known: the ones in flight then,
        // and never one on a connection already lost.
        if (c.orEarlier) {
            EXPECT_LE(run.outcome.sent, *c.failAt + K);
        } else {
            EXPECT_EQ(run.outcome.sent, *c.failAt + K);
        }
        // The device is still usable, or known to be gone.
        uint8_t byte = 0;
        size_t moved = 0;
        const UsbStatus after = d.bus.control(d.id, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, {&byte, 1}, 500, moved);
        if (c.status == UsbStatus::stall) {
            EXPECT_EQ(after, UsbStatus::ok);
        }
    }
}

// A server that can still stop what it has not carried out (as the
// kernel's does): after a refused write, the three in flight are unlinked,
// and each is counted as the server answers its unlink: cancelled, or
// completed without an answer of its own (taken), or answered before the
// unlink came.
TEST_F(ScriptedBus, AFailureUnlinksTheRequestsInFlight) {
    std::vector<Bytes> unlinks;
    std::mutex m;
    const uint32_t id = attachOne([&](int fd) {
        std::vector<Bytes> submits;
        for (int i = 0; i < 4; ++i) submits.push_back(receive(fd, hdr::SIZE + 1));
        const auto seq = [&](int i) { return loadBe32(submits[size_t(i)], hdr::SEQNUM); };
        send(fd, retSubmit(seq(0), -ERR_EPIPE, {}, 0));
        std::vector<Bytes> seen;
        for (int i = 0; i < 3; ++i) seen.push_back(receive(fd, hdr::SIZE));
        auto unlinked = [&](int i, int32_t status) {
            Bytes r = test::retUnlink(loadBe32(seen[size_t(i)], hdr::SEQNUM));
            storeBe32(r, hdr::STATUS, uint32_t(status));
            return r;
        };
        send(fd, unlinked(0, 0));                 // completed while being unlinked
        send(fd, unlinked(1, -ERR_ECONNRESET));   // cancelled
        send(fd, retSubmit(seq(3), 0, {}, 1));    // answered first,
        send(fd, unlinked(2, 0));                 // then its unlink
        {
            std::lock_guard lock(m);
            unlinks = seen;
        }
        drain(fd);
    });
    windrvr::UsbipBus& b = bus;
    std::vector<uint8_t> bytes(6, 0x11);
    const auto requests = test::eepromWrites(0, bytes);
    test::QueueRun run;
    run.outcome = b.controlQueue(id, std::span(requests).first(4), {{}, [&](size_t i, const ControlResult& r) {
                                     run.results.emplace_back(i, r);
                                 }});
    ASSERT_TRUE(run.outcome.failure);
    EXPECT_EQ(run.outcome.done, 0u);
    EXPECT_EQ(run.outcome.failure->status, UsbStatus::stall);
    EXPECT_EQ(run.outcome.sent, 4u);
    EXPECT_EQ(run.outcome.acknowledgedAfter, 2u);
    EXPECT_EQ(run.outcome.unlinkedAfter, 1u);
    ASSERT_EQ(run.results.size(), 4u);
    EXPECT_EQ(run.results[1].second.fate, ControlResult::answered);
    EXPECT_EQ(run.results[2].second.fate, ControlResult::unlinked);
    EXPECT_EQ(run.results[3].second.fate, ControlResult::answered);
    std::lock_guard lock(m);
    ASSERT_EQ(unlinks.size(), 3u);
    // command seqnum devid direction ep | the submits' seqnums 6, 7, 8 | padding
    EXPECT_EQ(test::hexDump(unlinks[0]), "00000002" "00000009" "00010002" "00000000" "00000000" "00000006"
                                         "000000000000000000000000000000000000000000000000");
    EXPECT_EQ(loadBe32(unlinks[2], hdr::UNLINK_SEQNUM), 8u);
}

// The queue on the wire: submits as a transfer would send them (the setup
// packet as given, wLength the count), each with its own seqnum, and never
// more than the bus's depth unanswered; 1 is one at a time.
TEST(UsbipBus, AQueueKeepsItsDepthOfRequestsInFlight) {
    for (const unsigned depth : {1u, 4u}) {
        SCOPED_TRACE(depth);
        ScriptServer server;
        windrvr::UsbipBus bus({server.address()}, {}, depth);
        server.then(listOneScope);
        const auto found = bus.scan(0x0DA8, 0x0001);
        ASSERT_EQ(found.size(), 1u);
        std::vector<Bytes> submits;
        bool oneTooMany = false;
        std::atomic<bool> scriptDone{false};
        std::mutex m;
        server.then([&](int fd) {
            importAndEnumerate(fd);
            std::vector<Bytes> seen;
            for (unsigned i = 0; i < depth; ++i) seen.push_back(receive(fd, hdr::SIZE + 1));
            pollfd p{fd, POLLIN, 0};
            const bool more = ::poll(&p, 1, 100) > 0;  // nothing beyond the depth
            for (size_t answered = 0; answered < 10; ++answered) {
                send(fd, retSubmit(loadBe32(seen[answered], hdr::SEQNUM), 0, {}, 1));
                if (seen.size() < 10) seen.push_back(receive(fd, hdr::SIZE + 1));
            }
            std::lock_guard lock(m);
            submits = seen;
            oneTooMany = more;
            scriptDone = true;
        });
        std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};
        ASSERT_EQ(bus.attach(found[0].id, info), UsbStatus::ok);
        std::vector<uint8_t> bytes(10);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
        const auto requests = test::eepromWrites(0x0123, bytes);
        const windrvr::QueueOutcome o = bus.controlQueue(found[0].id, requests, {});
        EXPECT_TRUE(o.complete(requests.size()));
        // The script notes what it saw once it has sent its last answer.
        for (int i = 0; i < 1000 && !scriptDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lock(m);
        EXPECT_FALSE(oneTooMany);
        ASSERT_EQ(submits.size(), 10u);
        // command seqnum devid direction ep | flags length start packets interval | setup | data
        EXPECT_EQ(test::hexDump(submits[0]), "00000001" "00000005" "00010002" "00000000" "00000000"
                                    "00000000" "00000001" "00000000" "ffffffff" "00000000" "40d1230100000100" "a0");
        EXPECT_EQ(test::hexDump(submits[9]), "00000001" "0000000e" "00010002" "00000000" "00000000"
                                    "00000000" "00000001" "00000000" "ffffffff" "00000000" "40d12c0100000100" "a9");
    }
}

}  // namespace
