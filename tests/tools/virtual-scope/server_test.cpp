// The server as a USB/IP client sees it: literal packets in, literal
// packets out, over loopback to a server running in this process. Bad
// input closes the connection or gets an error status, never a crash, and
// the server goes on serving.
#include <gtest/gtest.h>

#include "tests/support/bytes.h"
#include "tests/support/scratch_dir.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/usbip/protocol.h"
#include "platform/usbip/socket.h"
#include "tools/virtual-scope/server.h"

namespace {

using namespace usbip;
using test::Bytes;
using test::concat;
using test::hexBytes;
using test::padded;

// The record of the model's oscilloscope on bus id 1-N: path, busid,
// busnum 1, devnum N, high speed, 0DA8:0001 bcdDevice 0100, class FF/FF/FF,
// configuration 1 of 1, one interface.
Bytes scopeRecord(int n, const std::string& ids = "0da8 0001") {
    const std::string busid = "1-" + std::to_string(n);
    Bytes r = concat({padded("/sys/devices/platform/virtual-scope/usb1/" + busid, 256), padded(busid, 32),
                   hexBytes("00000001 00000000 00000003" + ids + "0100 ff ff ff 01 01 01")});
    storeBe32(r, device::DEVNUM, uint32_t(n));
    return r;
}

// The server's clock in these tests: it moves only when told.
class TestClock {
public:
    Clock::time_point now() const { return d_start + std::chrono::nanoseconds(d_elapsed.load()); }
    void advance(std::chrono::milliseconds by) { d_elapsed += std::chrono::nanoseconds(by).count(); }

private:
    const Clock::time_point d_start = Clock::now();
    std::atomic<int64_t> d_elapsed{0};
};

const Bytes IMPORT_1_1 = concat({hexBytes("0111 8003 00000000"), padded("1-1", 32)});

// CMD_SUBMIT on devid 1-1: seqnum, direction, ep, length, setup
Bytes submit(uint32_t seqnum, uint32_t direction, uint32_t ep, uint32_t length, const std::string& setup) {
    Bytes h = hexBytes("00000001 00000000 00010001 00000000 00000000"
                  "00000000 00000000 00000000 ffffffff 00000000" + setup);
    storeBe32(h, hdr::SEQNUM, seqnum);
    storeBe32(h, hdr::DIRECTION, direction);
    storeBe32(h, hdr::EP, ep);
    storeBe32(h, hdr::TRANSFER_BUFFER_LENGTH, length);
    return h;
}

// RET_SUBMIT as the server sends it: seqnum, status, actual length
Bytes retSubmit(uint32_t seqnum, int32_t status, uint32_t actual) {
    Bytes h = hexBytes("00000003 00000000 00000000 00000000 00000000"
                  "00000000 00000000 00000000 ffffffff 00000000 0000000000000000");
    storeBe32(h, hdr::SEQNUM, seqnum);
    storeBe32(h, hdr::STATUS, uint32_t(status));
    storeBe32(h, hdr::ACTUAL_LENGTH, actual);
    return h;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(1); }

    void start(size_t count, vscope::ServerOptions options = {}) {
        server.reset();
        scopes.clear();
        std::vector<sim::Scope*> exported;
        for (size_t i = 0; i < count; ++i) {
            scopes.push_back(std::make_unique<sim::Scope>());
            exported.push_back(scopes.back().get());
        }
        options.port = 0;
        server = std::make_unique<vscope::Server>(exported, options);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }

    Fd connect() {
        std::string error;
        Fd fd = connectTcp("127.0.0.1", server->port(), std::chrono::seconds(2), error);
        EXPECT_TRUE(fd) << error;
        return fd;
    }
    static void send(int fd, const Bytes& b) { ASSERT_EQ(sendAll(fd, b), IoResult::ok); }
    static Bytes receive(int fd, size_t n) {
        Bytes b(n);
        EXPECT_EQ(readExact(fd, b, Clock::now() + std::chrono::seconds(5)), IoResult::ok);
        return b;
    }
    // True when the server closes the connection without sending more.
    static bool closedByServer(int fd) {
        Bytes one(1);
        return readExact(fd, one, Clock::now() + std::chrono::seconds(5)) == IoResult::closed;
    }
    Fd imported() {
        Fd fd = connect();
        send(fd.get(), IMPORT_1_1);
        EXPECT_EQ(receive(fd.get(), import_rep::SIZE), concat({hexBytes("0111 0003 00000000"), scopeRecord(1)}));
        return fd;
    }
    Bytes deviceList() {
        Fd fd = connect();
        send(fd.get(), hexBytes("0111 8005 00000000"));
        Bytes head = receive(fd.get(), devlist::SIZE);
        const uint32_t n = loadBe32(head, devlist::COUNT);
        Bytes rest = receive(fd.get(), n * (device::SIZE + interface::SIZE));
        EXPECT_TRUE(closedByServer(fd.get()));
        return concat({head, rest});
    }

    // Options with short limits, the test's clock, and what the server says
    // kept.
    vscope::ServerOptions limits(std::chrono::milliseconds limit) {
        vscope::ServerOptions o;
        o.idleLimit = o.sendLimit = o.requestLimit = limit;
        o.now = [this] { return clock.now(); };
        o.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            log.push_back(line);
        };
        o.info = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            log.push_back("info: " + line);
        };
        return o;
    }
    std::vector<std::string> logged() {
        std::lock_guard lock(logMutex);
        return log;
    }
    // The device list once it names `count` devices (the server starts a
    // device whose off time is over within its reaping interval).
    Bytes deviceListOf(uint32_t count) {
        Bytes list = deviceList();
        for (int i = 0; i < 150 && loadBe32(list, devlist::COUNT) != count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            list = deviceList();
        }
        return list;
    }

    TestClock clock;

    std::vector<std::unique_ptr<sim::Scope>> scopes;
    std::unique_ptr<vscope::Server> server;
    std::mutex logMutex;
    std::vector<std::string> log;
};

using Ms = std::chrono::milliseconds;

Ms since(Clock::time_point start) {
    return std::chrono::duration_cast<Ms>(Clock::now() - start);
}

// Clients that stop half-way must not keep the device from the next one.
TEST_F(ServerTest, AnIdleHolderLosesTheDeviceToTheNextImporterOnly) {
    start(1, limits(Ms(1000)));
    Fd holder = imported();
    // busy: a request every 400 ms keeps the device
    for (uint32_t seq = 1; seq <= 6; ++seq) {
        clock.advance(Ms(400));
        send(holder.get(), submit(seq, DIR_IN, 0, 1, "c0c0000000000100"));
        receive(holder.get(), hdr::SIZE + 1);
    }
    Fd refused = connect();
    send(refused.get(), IMPORT_1_1);
    EXPECT_EQ(receive(refused.get(), op::SIZE), hexBytes("0111 0003 00000001"));
    // idle past the limit, with nobody asking: still held
    clock.advance(Ms(1500));
    send(holder.get(), submit(7, DIR_IN, 0, 1, "c0c0000000000100"));
    EXPECT_EQ(receive(holder.get(), hdr::SIZE + 1), concat({retSubmit(7, 0, 1), hexBytes("01")}));
    // idle again, and someone asks: the device changes hands
    clock.advance(Ms(1001));
    Fd next = imported();
    EXPECT_TRUE(closedByServer(holder.get()));
    send(next.get(), submit(1, DIR_IN, 0, 1, "c0c0000000000100"));
    EXPECT_EQ(receive(next.get(), hdr::SIZE + 1), concat({retSubmit(1, 0, 1), hexBytes("01")}));
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "1-1: taken from a client that sent nothing for 1 s");
}

TEST_F(ServerTest, TheIdleLimitIsNamedAsSetInTheLog) {
    vscope::ServerOptions options = limits(Ms(300));
    options.idleLimit = Ms(60'000);
    start(1, options);
    Fd holder = imported();
    clock.advance(Ms(60'001));
    Fd next = imported();
    EXPECT_TRUE(closedByServer(holder.get()));
    EXPECT_EQ(logged(), std::vector<std::string>{"1-1: taken from a client that sent nothing for 60 s"});
}

// An EEPROM whose first bytes are `header`, 0xFF after it.
std::array<uint8_t, sim::EEPROM_SIZE> eepromStartingWith(const Bytes& header) {
    std::array<uint8_t, sim::EEPROM_SIZE> eeprom;
    eeprom.fill(0xFF);
    std::copy(header.begin(), header.end(), eeprom.begin());
    return eeprom;
}

struct PowerCase {
    const char* what;
    Bytes eepromStart;
    std::string ids;   // of the record once back; empty: it stays off
    std::string said;  // what the server says when the off time is over
};

// A power cycle is an unplug, then a start from the EEPROM: its importer
// loses the device, the list leaves it out while it is off, and it comes
// back under the same bus id with the identifiers of its image's header,
// or never when the header would not start it.
TEST_F(ServerTest, APowerCycledDeviceLeavesAndStartsFromItsEeprom) {
    const PowerCase cases[] = {
        {"the other product", hexBytes("b2 a80d 1100 0000"), "0da8 0011", "info: 1-1: power-cycled, back as 0da8:0011"},
        {"a foreign header", hexBytes("b2 3412 7856 0000"), "1234 5678", "info: 1-1: power-cycled, back as 1234:5678"},
        {"an erased EEPROM", hexBytes("ff"), "",
         "1-1: the oscilloscope would not start: EEPROM address 0 holds 0xFF, not 0xB2; it stays off until the "
         "program ends"},
    };
    for (const PowerCase& c : cases) {
        vscope::ServerOptions options = limits(Ms(10'000));
        options.powerOffTime = Ms(1000);
        start(2, options);
        scopes[0]->setEeprom(eepromStartingWith(c.eepromStart));
        Fd holder = imported();
        server->powerCycle(0);
        EXPECT_TRUE(closedByServer(holder.get())) << c.what;
        EXPECT_EQ(deviceList(), concat({hexBytes("0111 0005 00000000 00000001"), scopeRecord(2), hexBytes("ffffff00")}))
            << c.what << ": listed while off";
        Fd refused = connect();
        send(refused.get(), IMPORT_1_1);
        EXPECT_EQ(receive(refused.get(), op::SIZE), hexBytes("0111 0003 00000001")) << c.what;
        server->powerCycle(0);  // off already: nothing changes
        clock.advance(Ms(999));
        EXPECT_EQ(loadBe32(deviceList(), devlist::COUNT), 1u) << c.what << ": back before its off time";

        clock.advance(Ms(1));
        for (int i = 0; i < 150 && logged().empty(); ++i) std::this_thread::sleep_for(Ms(20));
        EXPECT_EQ(logged(), std::vector<std::string>{c.said}) << c.what;
        const Bytes other = concat({scopeRecord(2), hexBytes("ffffff00")});
        if (c.ids.empty()) {
            // Asked again, it does not try again: its EEPROM cannot change.
            server->powerCycle(0);
            clock.advance(Ms(1000));
            EXPECT_EQ(deviceList(), concat({hexBytes("0111 0005 00000000 00000001"), other})) << c.what;
            EXPECT_EQ(logged().size(), 1u) << c.what;
        } else {
            EXPECT_EQ(deviceList(), concat({hexBytes("0111 0005 00000000 00000002"), scopeRecord(1, c.ids),
                                            hexBytes("ffffff00"), other}))
                << c.what;
            Fd fd = connect();
            send(fd.get(), IMPORT_1_1);
            EXPECT_EQ(receive(fd.get(), import_rep::SIZE),
                      concat({hexBytes("0111 0003 00000000"), scopeRecord(1, c.ids)}))
                << c.what;
        }
        server.reset();
        log.clear();
    }
}

TEST_F(ServerTest, PowerCycleAfterNTransfersCountsFromEachStart) {
    vscope::ServerOptions options = limits(Ms(10'000));
    options.powerCycleAfter = 3;
    start(1, options);
    scopes[0]->setEeprom(eepromStartingWith(hexBytes("b2 a80d 0100 0000")));
    for (int cycle = 0; cycle < 2; ++cycle) {
        Fd fd = imported();
        for (uint32_t seq = 1; seq <= 3; ++seq) {
            send(fd.get(), submit(seq, DIR_IN, 0, 1, "c0c0000000000100"));
            EXPECT_EQ(receive(fd.get(), hdr::SIZE + 1), concat({retSubmit(seq, 0, 1), hexBytes("01")})) << cycle;
        }
        EXPECT_TRUE(closedByServer(fd.get())) << cycle << ": the third answer was the last";
        EXPECT_EQ(loadBe32(deviceList(), devlist::COUNT), 0u) << cycle;
        clock.advance(options.powerOffTime);
        EXPECT_EQ(deviceListOf(1), concat({hexBytes("0111 0005 00000000 00000001"), scopeRecord(1), hexBytes("ffffff00")}))
            << cycle;
    }
}

// A client killed while its device takes its time over a transfer: the
// next importer gets the device at once, not once that answer is given.
TEST_F(ServerTest, AnImportersDeviceIsFreeAsSoonAsItsConnectionEnds) {
    sim::Faults slow;
    slow.latency = std::chrono::seconds(2);  // longer than an importer waits for a device let go
    scopes[0]->setFaults(slow);
    Fd gone = imported();
    send(gone.get(), submit(1, DIR_IN, 0, 1, "c0c0000000000100"));
    for (int i = 0; i < 250 && scopes[0]->transferCount() == 0; ++i) std::this_thread::sleep_for(Ms(2));
    ASSERT_EQ(scopes[0]->transferCount(), 1);  // its answer is being held back
    scopes[0]->setFaults({});
    gone.reset();
    Fd next = imported();
    send(next.get(), submit(1, DIR_IN, 0, 1, "c0c0000000000100"));
    EXPECT_EQ(receive(next.get(), hdr::SIZE + 1), concat({retSubmit(1, 0, 1), hexBytes("01")}));
}

TEST_F(ServerTest, AnImporterThatStopsReadingIsDroppedAndTheDeviceFreed) {
    vscope::ServerOptions options = limits(Ms(300));
    options.idleLimit = Ms(60'000);  // the send limit alone frees the device
    start(1, options);
    Fd stuck = imported();
    // Megabyte reads it never takes: the server's sends fill every buffer.
    for (uint32_t seq = 1; seq <= 64; ++seq)
        send(stuck.get(), submit(seq, DIR_IN, 2, MAX_TRANSFER_LENGTH, "0000000000000000"));
    // Asked again until it is free, as a client would.
    const auto sent = Clock::now();
    Fd next;
    while (!next && since(sent) < Ms(10'000)) {
        Fd fd = connect();
        send(fd.get(), IMPORT_1_1);
        if (receive(fd.get(), op::SIZE) == hexBytes("0111 0003 00000000")) {
            receive(fd.get(), device::SIZE);
            next = std::move(fd);
        }
    }
    ASSERT_TRUE(next) << "still held";
    EXPECT_LT(since(sent), Ms(5000));
    send(next.get(), submit(1, DIR_IN, 0, 1, "c0c0000000000100"));
    EXPECT_EQ(receive(next.get(), hdr::SIZE + 1), concat({retSubmit(1, 0, 1), hexBytes("01")}));
    EXPECT_EQ(logged(), std::vector<std::string>{"1-1: dropped a client that did not take an answer within 0.3 s"});
}

TEST_F(ServerTest, RequestsLeftUnfinishedAreDroppedInTime) {
    struct Case {
        const char* what;
        bool import;
        Bytes start;  // what the client sends before it goes quiet
    };
    const Case cases[] = {
        {"nothing at all", false, {}},
        {"half an import", false, hexBytes("0111 8003 00000000 312d")},
        {"a write's data stage cut short", true, concat({submit(1, DIR_OUT, 0, 4, "40b2000000000400"), hexBytes("0102")})},
    };
    start(1, limits(Ms(300)));
    for (const Case& c : cases) {
        Fd fd = c.import ? imported() : connect();
        if (!c.start.empty()) send(fd.get(), c.start);
        const auto begun = Clock::now();
        EXPECT_TRUE(closedByServer(fd.get())) << c.what;
        EXPECT_LT(since(begun), Ms(2000)) << c.what;
    }
    // A request dripped a byte per 40 ms does not stretch the limit either.
    Fd drip = connect();
    const auto begun = Clock::now();
    bool closed = false;
    for (uint8_t b : IMPORT_1_1) {
        if (sendAll(drip.get(), Bytes{b}) != IoResult::ok) {
            closed = true;
            break;
        }
        std::this_thread::sleep_for(Ms(40));
        pollfd p{drip.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            closed = closedByServer(drip.get());
            break;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(since(begun), Ms(1200));
    Fd fd = imported();  // the device is free
    EXPECT_EQ(logged(), std::vector<std::string>{"1-1: dropped a client that did not finish its request within 0.3 s"});
}

TEST_F(ServerTest, DeviceListNamesEveryScopeWithItsInterface) {
    start(2);
    EXPECT_EQ(deviceList(), concat({hexBytes("0111 0005 00000000 00000002"), scopeRecord(1), hexBytes("ffffff00"),
                                 scopeRecord(2), hexBytes("ffffff00")}));
    scopes[0]->unplug();
    EXPECT_EQ(deviceList(), concat({hexBytes("0111 0005 00000000 00000001"), scopeRecord(2), hexBytes("ffffff00")}));
}

TEST_F(ServerTest, ImportedDeviceAnswersVendorRequests) {
    Fd fd = imported();
    // D1: write 0x5A to EEPROM address 0x0123
    send(fd.get(), concat({submit(1, DIR_OUT, 0, 1, "40d1230100000100"), hexBytes("5a")}));
    EXPECT_EQ(receive(fd.get(), hdr::SIZE), retSubmit(1, 0, 1));
    EXPECT_EQ(scopes[0]->eeprom()[0x0123], 0x5A);

    // C0: one byte back, after the header
    send(fd.get(), submit(2, DIR_IN, 0, 1, "c0c0000000000100"));
    EXPECT_EQ(receive(fd.get(), hdr::SIZE + 1), concat({retSubmit(2, 0, 1), hexBytes("01")}));

    // GET_DESCRIPTOR(device), cut at 8 bytes
    send(fd.get(), submit(3, DIR_IN, 0, 8, "8006000100000800"));
    EXPECT_EQ(receive(fd.get(), hdr::SIZE + 8), concat({retSubmit(3, 0, 8), hexBytes("12010002ffffff40")}));

    // the bulk endpoint 0x82
    send(fd.get(), submit(4, DIR_IN, 2, 4, "0000000000000000"));
    const Bytes bulk = receive(fd.get(), hdr::SIZE);
    EXPECT_EQ(bulk, retSubmit(4, 0, 4));
    receive(fd.get(), 4);

    // an unlink after the answer: it had completed (status 0)
    send(fd.get(), hexBytes("00000002 00000005 00010001 00000000 00000000 00000002"
                       "000000000000000000000000000000000000000000000000"));
    EXPECT_EQ(receive(fd.get(), hdr::SIZE), hexBytes("00000004 00000005 00000000 00000000 00000000 00000000"
                                                "000000000000000000000000000000000000000000000000"));
}

TEST_F(ServerTest, RequestsTheDeviceCannotTakeGetAnErrorStatus) {
    struct Case {
        const char* what;
        Bytes packet;
        int32_t status;
    };
    const Case cases[] = {
        {"unknown vendor request", submit(1, DIR_OUT, 0, 0, "40ee000000000000"), -ERR_EPIPE},
        {"wLength not the buffer length", concat({submit(2, DIR_OUT, 0, 1, "40d1000000004000"), hexBytes("00")}), -ERR_EINVAL},
        {"direction against bmRequestType", submit(3, DIR_OUT, 0, 0, "c0c0000000000000"), -ERR_EINVAL},
        {"no such endpoint", submit(4, DIR_IN, 5, 4, "0000000000000000"), -ERR_EPIPE},
        {"OUT on the IN endpoint", concat({submit(5, DIR_OUT, 2, 1, "0000000000000000"), hexBytes("00")}), -ERR_EPIPE},
        {"the largest endpoint number", submit(6, DIR_IN, 0xFFFFFFFF, 4, "0000000000000000"), -ERR_EPIPE},
    };
    Fd fd = imported();
    for (const Case& c : cases) {
        send(fd.get(), c.packet);
        EXPECT_EQ(receive(fd.get(), hdr::SIZE), retSubmit(loadBe32(c.packet, hdr::SEQNUM), c.status, 0)) << c.what;
    }
    // still serving on the same connection
    send(fd.get(), submit(9, DIR_IN, 0, 1, "c0c0000000000100"));
    EXPECT_EQ(receive(fd.get(), hdr::SIZE + 1), concat({retSubmit(9, 0, 1), hexBytes("01")}));
}

TEST_F(ServerTest, BrokenInputClosesTheConnectionAndServingGoesOn) {
    struct Case {
        const char* what;
        bool import;  // sent after a successful import
        Bytes packet;
    };
    const Case cases[] = {
        {"wrong version", false, hexBytes("0110 8005 00000000")},
        {"unknown operation", false, hexBytes("0111 8004 00000000")},
        {"half an operation header", false, hexBytes("0111 80")},
        {"import cut short", false, hexBytes("0111 8003 00000000 312d")},
        {"unknown command", true, hexBytes("00000009 00000001 00010001 00000000 00000000"
                                      "00000000 00000000 00000000 00000000 00000000 0000000000000000")},
        {"a reply sent to the server", true, retSubmit(1, 0, 0)},
        {"length beyond any transfer", true, submit(1, DIR_IN, 0, 0xFFFFFFFF, "c0c000000000ffff")},
        {"direction neither in nor out", true, submit(1, 7, 0, 0, "40d0000000000000")},
        {"half a header", true, hexBytes("00000001 00000001 000100")},
        {"OUT data cut short", true, concat({submit(1, DIR_OUT, 0, 4, "40b2000000000400"), hexBytes("0102")})},
    };
    for (const Case& c : cases) {
        Fd fd = c.import ? imported() : connect();
        send(fd.get(), c.packet);
        ::shutdown(fd.get(), SHUT_WR);  // whatever was meant to follow never comes
        EXPECT_TRUE(closedByServer(fd.get())) << c.what;
    }
    EXPECT_EQ(deviceList().size(), devlist::SIZE + device::SIZE + interface::SIZE);
    Fd fd = imported();  // the device is free again
}

TEST_F(ServerTest, ImportsThatCannotBeHadGetTheErrorStatus) {
    for (const Bytes& request : {concat({hexBytes("0111 8003 00000000"), padded("1-2", 32)}),
                                 concat({hexBytes("0111 8003 00000000"), Bytes(32, '1')})}) {
        Fd fd = connect();
        send(fd.get(), request);
        EXPECT_EQ(receive(fd.get(), op::SIZE), hexBytes("0111 0003 00000001"));
        EXPECT_TRUE(closedByServer(fd.get()));
    }
    // A device held by one connection is not given to another.
    Fd holder = imported();
    Fd other = connect();
    send(other.get(), IMPORT_1_1);
    EXPECT_EQ(receive(other.get(), op::SIZE), hexBytes("0111 0003 00000001"));
}

TEST_F(ServerTest, AnUnpluggedDeviceAnswersThenDropsTheConnection) {
    sim::Faults faults;
    faults.unplugAfter = 2;
    scopes[0]->setFaults(faults);
    Fd fd = imported();
    for (uint32_t seq = 1; seq <= 2; ++seq) {
        send(fd.get(), submit(seq, DIR_IN, 0, 1, "c0c0000000000100"));
        EXPECT_EQ(receive(fd.get(), hdr::SIZE + 1), concat({retSubmit(seq, 0, 1), hexBytes("01")}));
    }
    send(fd.get(), submit(3, DIR_IN, 0, 1, "c0c0000000000100"));
    EXPECT_EQ(receive(fd.get(), hdr::SIZE), retSubmit(3, -ERR_ESHUTDOWN, 0));
    EXPECT_TRUE(closedByServer(fd.get()));
    EXPECT_EQ(deviceList(), hexBytes("0111 0005 00000000 00000000"));
}

TEST_F(ServerTest, TraceHasOneLinePerTransfer) {
    const test::ScratchDir dir;
    const std::string path = (dir / "trace.txt").string();
    vscope::ServerOptions options;
    options.traceFile = path;
    start(1, options);
    {
        Fd fd = imported();
        send(fd.get(), concat({submit(1, DIR_OUT, 0, 1, "40d1230100000100"), hexBytes("5a")}));
        receive(fd.get(), hdr::SIZE);
        send(fd.get(), submit(2, DIR_IN, 0, 1, "c0c0000000000100"));
        receive(fd.get(), hdr::SIZE + 1);
        send(fd.get(), submit(3, DIR_OUT, 0, 0, "40ee000000000000"));
        receive(fd.get(), hdr::SIZE);
    }
    server->stop();
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all,
              "OUT 00 40d1230100000100 5a ok\n"
              "IN 80 c0c0000000000100 01 ok\n"
              "OUT 00 40ee000000000000 - stall\n");
}

}  // namespace
