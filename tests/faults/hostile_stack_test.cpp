// romwrite-cli, and the device class the window program uses, against a
// hostile USB/IP server: an oscilloscope of the device model behind it,
// but answers spoiled at one request (extreme statuses, a short read, an
// answer dripped a byte at a time, one never given, a hang-up, an import
// never answered). Each run ends within its time limit, says truthfully
// what failed (exit code, the address named) and leaves the EEPROM as far
// as it was written.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <thread>

#include "platform/windrvr/bus_usbip.h"
#include "tests/faults/programs.h"
#include "tests/support/installed_driver.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/usbip_script.h"
#include "tools/romwrite/usb.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Request;

// A hostile server with one oscilloscope of the model behind it.
struct HostileServer {
    explicit HostileServer(test::Spoil spoil) {
        server.answerDeviceLists(test::oneScopeList());
        // every import the client makes meets the same spoiled device
        server.always([this, spoil](int fd) {
            test::acceptImport(fd);
            test::serveFromModel(fd, scope, spoil);
        });
    }
    std::string usbip() const { return usbipSetting(server.port()); }
    Bytes eeprom() const {
        const auto e = scope.eeprom();
        return Bytes(e.begin(), e.begin() + WRITTEN);
    }

    sim::Scope scope;
    test::ScriptServer server;
};

// The request that writes `address`, or reads the block at it.
bool writes(const Request& r, uint16_t address) { return r.is(0xD1) && usb::setupValue(r.setup) == address; }
bool reads(const Request& r, uint16_t address) { return r.is(0xC7) && usb::setupValue(r.setup) == address; }

struct Case {
    const char* what;
    test::Spoil spoil;
    int exitCode;
    int failedAt;  // the address whose write is named, -1: none
    std::chrono::seconds limit;
    const char* notice = nullptr;  // a line the user must see, if any
};

class HostileStack : public ::testing::TestWithParam<Case> {
protected:
    test::ScratchDir dir;
    const SampleImage image{(dir / "fw.iic").string()};
};

TEST_P(HostileStack, EndsInTimeWithTheTruth) {
    const Case& c = GetParam();
    HostileServer hostile(c.spoil);
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = romwriteCli({image.path}, {hostile.usbip()});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.code, c.exitCode) << run.err;
    EXPECT_LT(took, c.limit);
    const Bytes now = hostile.eeprom();
    if (c.failedAt >= 0) {
        // Up to 32 writes are in flight: the report names the first that
        // failed, and what became of those sent after it.
        const std::optional<ReportedFailure> f = reportedFailure(run.err);
        ASSERT_TRUE(f) << run.err;
        // A connection that ends loses the answers on their way too: then an
        // earlier write is the first whose fate is unknown.
        if (f->address != size_t(c.failedAt)) {
            EXPECT_LT(f->address, size_t(c.failedAt)) << run.err;
            EXPECT_GT(f->unknownAfter, 0u) << run.err;
        }
        EXPECT_LE(f->acknowledgedAfter + f->unknownAfter, 31u) << run.err;
        EXPECT_NE(run.err.find("Do not power off or unplug"), std::string::npos) << run.err;
        // Written up to the failure, and the later writes it took; the failed
        // byte itself, and those of unknown fate, may have landed.
        const long at = long(f->address);
        const long took = at + 1 + long(f->acknowledgedAfter);
        EXPECT_TRUE(std::equal(image.written.begin(), image.written.begin() + at, now.begin()));
        EXPECT_TRUE(std::equal(image.written.begin() + at + 1, image.written.begin() + took, now.begin() + at + 1))
            << "a write acknowledged after the failure is not in the EEPROM";
        EXPECT_TRUE(std::all_of(now.begin() + took + long(f->unknownAfter), now.end(),
                                [](uint8_t b) { return b == 0xFF; }))
            << "written past what was acknowledged: " << run.err;
    }
    if (c.exitCode == 2) {
        EXPECT_EQ(now, Bytes(WRITTEN, 0xFF)) << "written although the open failed";
        EXPECT_NE(run.err.find("USB initialize Failed"), std::string::npos) << run.err;
    }
    if (c.notice) {
        EXPECT_NE(run.err.find(c.notice), std::string::npos) << run.err;
    }
    if (c.exitCode == 4) {
        EXPECT_EQ(now, image.written);
        EXPECT_NE(run.err.find("0x0101"), std::string::npos) << "the block read short: " << run.err;
        EXPECT_EQ(run.out.find("Verified"), std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileStack,
    ::testing::Values(
        Case{"most negative status while the device is opened",
             [](const Request& r, Answer& a) { if (r.number == 1) a.status = INT32_MIN; }, 2, -1, 10s,
             "busid 1-1: input/output error"},
        Case{"most negative status at the open's vendor request",
             [](const Request& r, Answer& a) { if (r.is(0xD0)) a.status = INT32_MIN; }, 2, -1, 10s},
        Case{"most negative status at a write",
             [](const Request& r, Answer& a) { if (writes(r, 100)) a.status = INT32_MIN; }, 3, 100, 20s},
        Case{"most positive status at a write",
             [](const Request& r, Answer& a) { if (writes(r, 101)) a.status = INT32_MAX; }, 3, 101, 20s},
        Case{"an errno not negated at a write",
             [](const Request& r, Answer& a) { if (writes(r, 102)) a.status = 32; }, 3, 102, 20s},
        Case{"the answer to a write dripped a byte per 40 ms",
             [](const Request& r, Answer& a) { if (writes(r, 5)) a.how = Answer::drip; }, 3, 5, 10s},
        Case{"a write never answered",
             [](const Request& r, Answer& a) { if (writes(r, 7)) a.how = Answer::never; }, 3, 7, 10s},
        Case{"a hang-up instead of an answer",
             [](const Request& r, Answer& a) { if (writes(r, 9)) a.how = Answer::hangUp; }, 3, 9, 10s},
        // the second answer matches no request: the connection is dropped,
        // and the next write is the first to fail
        Case{"a write answered twice, with requests in flight",
             [](const Request& r, Answer& a) { if (writes(r, 200)) a.how = Answer::twice; }, 3, 201, 10s},
        Case{"a write's answer sent after the next one's",
             [](const Request& r, Answer& a) { if (writes(r, 300)) a.how = Answer::later; }, 0, -1, 30s},
        Case{"a verify read answered with no bytes",
             [](const Request& r, Answer& a) {
                 if (reads(r, 0x0101) && r.number > 7000) {
                     a.data.clear();
                     a.actual = 0;
                 }
             },
             4, -1, 30s}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(HostileImport, NeverAnsweredIsNoDeviceWithinItsLimit) {
    test::ScriptServer server;
    server.answerDeviceLists(test::oneScopeList());
    server.always([](int fd) {
        test::receive(fd, 40);
        test::drain(fd);
    });
    test::ScratchDir dir;
    const SampleImage image((dir / "fw.iic").string());
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = romwriteCli({image.path}, {usbipSetting(server.port())});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find("USB initialize Failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("romwrite-cli: USB/IP server 127.0.0.1:" + std::to_string(server.port()) +
                           ": no answer in time\n"),
              std::string::npos)
        << run.err;
}

TEST(HostileImport, RefusedIsADeviceInUse) {
    test::ScriptServer server;
    server.answerDeviceLists(test::oneScopeList());
    server.always([](int fd) {
        test::receive(fd, 40);
        test::send(fd, test::hexBytes("0111 0003 00000001"));
    });
    test::ScratchDir dir;
    const SampleImage image((dir / "fw.iic").string());
    const Outcome run = romwriteCli({image.path}, {usbipSetting(server.port())});
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find("in use by another program or client"), std::string::npos) << run.err;
}

// A server that lists `count` oscilloscopes, bus ids 1-1 to 1-N.
Bytes scopeList(size_t count) {
    Bytes list = test::hexBytes("0111 0005 00000000 00000000");
    list[11] = uint8_t(count);
    list[10] = uint8_t(count >> 8);
    for (size_t i = 1; i <= count; ++i) {
        const Bytes record = test::deviceRecord("1-" + std::to_string(i), uint32_t(i + 1), 0x0DA8, 0x0001);
        list.insert(list.end(), record.begin(), record.end());
        const Bytes interface = test::hexBytes("ff000000");
        list.insert(list.end(), interface.begin(), interface.end());
    }
    return list;
}

// --all against a list longer than it takes: refused at once, nothing imported.
TEST(HostileList, AThousandDevicesAreRefusedBeforeAnyIsImported) {
    test::ScriptServer server;
    server.answerDeviceLists(scopeList(1024));
    std::atomic<int> imports{0};
    server.always([&imports](int fd) {
        ++imports;
        test::drain(fd);
    });
    test::ScratchDir dir;
    const SampleImage image((dir / "fw.iic").string());
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = romwriteCli({"--all", image.path}, {usbipSetting(server.port())});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find("1024 oscilloscopes found; --all takes at most 128"), std::string::npos) << run.err;
    EXPECT_EQ(imports, 0);
}

// --all over more devices than --jobs: never more imports at once than that,
// each device's own result in the table, within a bounded time.
TEST(HostileList, AllRunsAtMostJobsAtATime) {
    constexpr int JOBS = 3, DEVICES = 12;
    test::ScriptServer server;
    server.answerDeviceLists(scopeList(DEVICES));
    std::atomic<int> now{0}, most{0}, imports{0};
    server.always([&](int fd) {
        const int open = ++now;
        for (int seen = most; open > seen && !most.compare_exchange_weak(seen, open);) {
        }
        test::receive(fd, 40);
        // held a while, then refused, as a device another client has
        std::this_thread::sleep_for(300ms);
        ++imports;
        --now;
        test::send(fd, test::hexBytes("0111 0003 00000001"));
    });
    test::ScratchDir dir;
    const SampleImage image((dir / "fw.iic").string());
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = romwriteCli({"--all", "--jobs", std::to_string(JOBS), image.path},
                                    {usbipSetting(server.port())});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_LE(most, JOBS);
    EXPECT_GE(most, 2) << "one at a time";
    EXPECT_EQ(imports, DEVICES);
    for (int i = 1; i <= DEVICES; ++i)
        EXPECT_NE(run.out.find("/1-" + std::to_string(i) + "  "), std::string::npos) << run.out;
    size_t notOpened = 0;
    for (size_t at = 0; (at = run.out.find(" not opened ", at)) != std::string::npos; ++at) ++notOpened;
    EXPECT_EQ(notOpened, size_t(DEVICES)) << run.out;
}

// The window program's device class over the same road, in process.
TEST(HostileServerWindowPath, StatusesThatCannotBeNegatedFailTheOpenAndTheWrite) {
    for (const bool atOpen : {true, false}) {
        HostileServer hostile([atOpen](const Request& r, Answer& a) {
            if (atOpen ? r.number == 2 : writes(r, 3)) a.status = INT32_MIN;
        });
        test::InstalledDriver driver(std::make_shared<windrvr::UsbipBus>(
            std::vector<windrvr::UsbipServer>{hostile.server.address()}));
        USB usb;
        const bool opened = usb.open(_HW2, 1);
        EXPECT_EQ(opened, !atOpen);
        if (!opened) continue;
        const uint8_t bytes[] = {0xB2, 1, 2, 3, 4};
        for (uint16_t a = 0; a < 5; ++a) EXPECT_EQ(usb.writeEeprom(&bytes[a], a, 1, 500), a != 3) << a;
    }
}

}  // namespace
}  // namespace faults
