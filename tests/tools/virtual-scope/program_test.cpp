// The virtual-scope program: its options, a busy port, the signals that end
// it, and the EEPROM file that must be right even when it is killed.
#include <gtest/gtest.h>

#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/usbip/protocol.h"
#include "platform/usbip/socket.h"
#include "platform/windrvr/bus_usbip.h"

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

namespace {

using namespace usbip;
using test::Bytes;
using test::concat;
using test::hexBytes;
using test::padded;
using test::readFile;

// The program with its output on pipes.
class Program : public test::ChildProcess {
public:
    explicit Program(std::vector<std::string> args, test::ChildOptions options = {})
        : ChildProcess(VIRTUAL_SCOPE, std::move(args), std::move(options)) {}

    uint16_t port() { return test::listeningPort(*this); }
};

Fd connect(uint16_t port) {
    std::string error;
    Fd fd = connectTcp("127.0.0.1", port, std::chrono::seconds(2), error);
    EXPECT_TRUE(fd) << error;
    return fd;
}

Bytes exchange(int fd, const Bytes& request, size_t answer) {
    EXPECT_EQ(sendAll(fd, request), IoResult::ok);
    Bytes b(answer);
    EXPECT_EQ(readExact(fd, b, Clock::now() + std::chrono::seconds(5)), IoResult::ok);
    return b;
}

Bytes deviceList(uint16_t port) {
    Fd fd = connect(port);
    Bytes head = exchange(fd.get(), hexBytes("0111 8005 00000000"), devlist::SIZE);
    const uint32_t n = loadBe32(head, devlist::COUNT);
    Bytes rest(n * (device::SIZE + interface::SIZE));
    EXPECT_EQ(readExact(fd.get(), rest, Clock::now() + std::chrono::seconds(5)), IoResult::ok);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

Fd importFirst(uint16_t port) {
    Fd fd = connect(port);
    Bytes request = hexBytes("0111 8003 00000000");
    request.resize(import_req::SIZE, 0);
    request[import_req::BUSID] = '1';
    request[import_req::BUSID + 1] = '-';
    request[import_req::BUSID + 2] = '1';
    EXPECT_EQ(exchange(fd.get(), request, import_rep::SIZE)[op::STATUS + 3], 0);
    return fd;
}

// D1 of one byte at an address: CMD_SUBMIT, its data, then RET_SUBMIT.
void writeEeprom(int fd, uint32_t seqnum, uint16_t address, uint8_t value) {
    Bytes h = hexBytes("00000001 00000000 00010001 00000000 00000000"
                  "00000000 00000001 00000000 ffffffff 00000000 40d1000000004000");
    storeBe32(h, hdr::SEQNUM, seqnum);
    h[hdr::SETUP + 2] = uint8_t(address);
    h[hdr::SETUP + 3] = uint8_t(address >> 8);
    h[hdr::SETUP + 6] = 1;
    h[hdr::SETUP + 7] = 0;
    h.push_back(value);
    const Bytes ret = exchange(fd, h, hdr::SIZE);
    EXPECT_EQ(loadBe32(ret, hdr::STATUS), 0u);
}

// A file name in a folder of the test program's own.
std::string tempPath(const std::string& name) {
    static const test::ScratchDir dir;
    const std::string path = (dir / name).string();
    ::unlink(path.c_str());
    return path;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(VirtualScopeProgram, ABusyPortIsOneLineAndExitCode1) {
    std::string error;
    Fd taken = listenTcp("127.0.0.1", 0, error);
    ASSERT_TRUE(taken) << error;
    Program p({"--port", std::to_string(localPort(taken.get()))});
    EXPECT_EQ(p.wait(), 1);
    const std::string text = p.errors();
    EXPECT_NE(text.find("address already in use"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(VirtualScopeProgram, EndsCleanlyOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        Program p({"--port", "0"});
        const uint16_t port = p.port();
        ASSERT_NE(port, 0);
        Fd held = importFirst(port);  // a connection still open does not hold it up
        p.signal(sig);
        EXPECT_EQ(p.wait(), 0) << sig;
    }
}

TEST(VirtualScopeProgram, OptionsShapeWhatIsExported) {
    Program p({"--port", "0", "--count", "3", "--product", "0x11"});
    const Bytes list = deviceList(p.port());
    ASSERT_EQ(loadBe32(list, devlist::COUNT), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const size_t at = devlist::SIZE + i * (device::SIZE + interface::SIZE);
        EXPECT_EQ(loadBe16(list, at + device::ID_VENDOR), 0x0DA8);
        EXPECT_EQ(loadBe16(list, at + device::ID_PRODUCT), 0x0011);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&list[at + device::BUSID])),
                  "1-" + std::to_string(i + 1));
    }

    // Usage errors end with 64, as romwrite-cli's, and the usage.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--port", "0", "--count", "zero"},
                                               {"--frobnicate"},
                                               {"--power-cycle-after", "0"},
                                               {"--power-off-ms", "-1"},
                                               {"--eeprom"}}) {
        Program bad(args);
        EXPECT_EQ(bad.wait(), 64) << args[0];
        EXPECT_NE(bad.errors().find("usage: virtual-scope"), std::string::npos) << args[0];
    }
}

// A host name is taken as well as an address.
TEST(VirtualScopeProgram, ListensOnAHostName) {
    Program p({"--port", "0", "--listen", "localhost"});
    const uint16_t port = p.port();
    ASSERT_NE(port, 0);
    std::string error;
    Fd fd = connectTcp("localhost", port, std::chrono::seconds(2), error);
    ASSERT_TRUE(fd) << error;
    const Bytes list = exchange(fd.get(), hexBytes("0111 8005 00000000"), devlist::SIZE);
    EXPECT_EQ(loadBe32(list, devlist::COUNT), 1u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

// The warning follows the address bound, however it was written.
TEST(VirtualScopeProgram, ListeningBeyondLoopbackWarns) {
    const struct {
        const char* address;
        bool warns;
    } cases[] = {{"localhost", false}, {"0x7f000001", false}, {"127.1", false}, {"0.0.0.0", true}};
    for (const auto& c : cases) {
        Program p({"--port", "0", "--listen", c.address});
        ASSERT_NE(p.port(), 0) << c.address;
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0) << c.address;
        const std::string warning = std::string("virtual-scope: warning: listening on ") + c.address +
                                    ", the oscilloscope can be reached from the network\n";
        EXPECT_EQ(p.errors(), c.warns ? warning : "") << c.address;
    }
}

TEST(VirtualScopeProgram, EepromFileIsWrittenBeforeEachAnswer) {
    const std::string path = tempPath("eeprom.bin");
    Bytes before(8192, 0xFF);
    before[1] = 'B';
    before[2] = 'C';
    writeFile(path, before);
    Program p({"--port", "0", "--eeprom", path});
    const uint16_t port = p.port();
    Fd fd = importFirst(port);
    writeEeprom(fd.get(), 1, 0x0000, 0x5A);
    writeEeprom(fd.get(), 2, 0x1BFF, 0xB2);  // address 7167
    p.signal(SIGKILL);  // no chance to flush anything
    EXPECT_EQ(p.wait(), -SIGKILL);

    Bytes expected(8192, 0xFF);
    expected[0] = 0x5A;
    expected[1] = 'B';
    expected[2] = 'C';
    expected[0x1BFF] = 0xB2;
    EXPECT_EQ(readFile(path), expected);

    // A new file starts as an erased EEPROM.
    const std::string fresh = tempPath("fresh.bin");
    Program q({"--port", "0", "--eeprom", fresh});
    ASSERT_NE(q.port(), 0);
    EXPECT_EQ(readFile(fresh), Bytes(8192, 0xFF));
}

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// A sanitizer's options for the server, over those of this run.
std::string withOption(const char* variable, const std::string& option) {
    const char* now = std::getenv(variable);
    return std::string(variable) + "=" + (now && *now ? std::string(now) + ":" : "") + option;
}

// One full update as the programs make it, on the USB/IP bus in this
// process: the 7168 one-byte writes, then the verify's 64-byte reads; to
// the server's device `device` (0-based).
bool update(uint16_t port, uint8_t seed, size_t device = 0) {
    windrvr::UsbipBus bus({{"127.0.0.1", port}});
    const auto found = bus.scan(0x0DA8, 0x0001);
    std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};
    if (found.size() <= device || bus.attach(found[device].id, info) != usb::UsbStatus::ok) return false;
    const uint32_t id = found[device].id;
    auto byteAt = [seed](size_t a) { return uint8_t(a * 7 + seed); };
    size_t moved = 0;
    for (uint16_t a = 0; a < 7168; ++a) {
        uint8_t b = byteAt(a);
        if (bus.control(id, usb::makeSetup(0x40, 0xD1, a, 0, 1), {&b, 1}, 500, moved) != usb::UsbStatus::ok)
            return false;
    }
    std::array<uint8_t, 64> block{};
    for (uint16_t a = 1; a < 7168; a += 64) {
        if (bus.control(id, usb::makeSetup(0xC0, 0xC7, a, 0, 64), block, 500, moved) != usb::UsbStatus::ok ||
            moved != block.size())
            return false;
        for (size_t i = 0; i < block.size() && a + i < 7168; ++i)
            if (block[i] != byteAt(a + i)) return false;
    }
    bus.detach(id);
    return true;
}

// CPU the process uses over one second.
Ms cpuOverASecond(pid_t pid) {
    const Ms before = test::cpuTime(pid);
    std::this_thread::sleep_for(1s);
    return test::cpuTime(pid) - before;
}

// Waits up to 5 s for the process to be down to `count` descriptors.
bool descriptorsDownTo(pid_t pid, size_t count) {
    for (int i = 0; i < 250 && test::openDescriptors(pid) > count; ++i) std::this_thread::sleep_for(20ms);
    return test::openDescriptors(pid) <= count;
}

bool descriptorsUpTo(pid_t pid, size_t count) {
    for (int i = 0; i < 250 && test::openDescriptors(pid) < count; ++i) std::this_thread::sleep_for(20ms);
    return test::openDescriptors(pid) >= count;
}

// True when the server closes the connection without a byte, within 2 s.
bool closedAtOnce(int fd) {
    Bytes one(1);
    return readExact(fd, one, Clock::now() + 2s) == IoResult::closed;
}

// The server keeps no history of what it served: after the first updates
// its memory stays where it is, over any number of updates. Two devices,
// updated side by side on connections of their own, 50 times each.
TEST(VirtualScopeProgram, MemoryStaysFlatOverAHundredUpdates) {
    // In a sanitizer build freed memory is held back for a while: not the
    // program's own.
    test::ChildOptions measured;
    measured.env = {withOption("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0")};
    Program p({"--port", "0", "--latency-us", "0", "--count", "2"}, measured);
    const uint16_t port = p.port();
    auto round = [port](int n, int rounds) {
        bool ok[2] = {true, true};
        auto updater = [&](size_t device) {
            for (int r = n; r < n + rounds && ok[device]; ++r) ok[device] = update(port, uint8_t(r), device);
        };
        std::thread other(updater, 1);
        updater(0);
        other.join();
        return ok[0] && ok[1];
    };
    ASSERT_TRUE(round(0, 1));
    const long first = test::procStatusKb(p.pid(), "VmRSS");
    ASSERT_TRUE(round(1, 49));
    const long last = test::procStatusKb(p.pid(), "VmRSS");
    const long peak = test::procStatusKb(p.pid(), "VmHWM");
    std::printf("virtual-scope: %ld kB after the first 2 updates, %ld kB after 100, peak %ld kB\n", first,
                last, peak);
    EXPECT_LE(last - first, 1024) << "kB grown over 98 updates";
}

// Out of descriptors, the server waits instead of spinning, and serves
// again once connections end.
TEST(VirtualScopeProgram, AtItsDescriptorLimitItWaitsAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime probes memory through a pipe of its own before it "
                    "checks an object; with no descriptor free it reports a sound thread state "
                    "as broken (the normal build runs this test)";
#endif
    test::ChildOptions limited;
    limited.beforeExec = [] {
        const rlimit sixtyFour{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &sixtyFour);
    };
    Program p({"--port", "0", "--latency-us", "0"}, limited);
    const uint16_t port = p.port();
    ASSERT_NE(port, 0);
    const size_t idle = test::openDescriptors(p.pid());
    std::vector<Fd> held;
    for (int i = 0; i < 80; ++i) held.push_back(connect(port));
    std::this_thread::sleep_for(300ms);
    const Ms full = cpuOverASecond(p.pid());
    std::printf("virtual-scope: %lld ms of CPU in a second with every descriptor taken\n",
                (long long)full.count());
    EXPECT_LT(full, Ms(150)) << "while every descriptor is taken";
    held.clear();
    EXPECT_TRUE(descriptorsDownTo(p.pid(), idle)) << test::openDescriptors(p.pid()) << " open";
    EXPECT_TRUE(update(port, 1));
    EXPECT_TRUE(descriptorsDownTo(p.pid(), idle));
    const Ms cpu = cpuOverASecond(p.pid());
    std::printf("virtual-scope: %lld ms of CPU in the second after the update\n", (long long)cpu.count());
    EXPECT_LT(cpu, Ms(50)) << "idle after the update";
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string text = p.errors();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("cannot accept a connection: too many open files; waiting for connections to end"),
              std::string::npos)
        << text;
}

// A connection the system gives no thread is refused, said once, and the
// server goes on serving. The server runs as a user of its own that may
// have three threads: the main one, the accepting one, one connection's.
TEST(VirtualScopeProgram, AConnectionWithoutAThreadIsRefusedAndServingGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as a user with no other process";
    test::ChildOptions limited;
    limited.beforeExec = [] {
        const uid_t nobodyElse = 0x7FFE0000u + uid_t(::getpid() & 0xFFFF);
        const rlimit three{3, 3};
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyElse) != 0 || ::setuid(nobodyElse) != 0 ||
            ::setrlimit(RLIMIT_NPROC, &three) != 0)
            ::_exit(126);
    };
    Program p({"--port", "0"}, limited);
    const uint16_t port = p.port();
    ASSERT_NE(port, 0) << p.errors();
    Fd served = importFirst(port);
    for (int i = 0; i < 2; ++i) {
        Fd refused = connect(port);
        EXPECT_TRUE(closedAtOnce(refused.get())) << i;
    }
    served.reset();
    bool listed = false;
    for (int i = 0; i < 100 && !listed && !p.waitFor(0ms); ++i) {
        Fd fd = connect(port);
        if (sendAll(fd.get(), hexBytes("0111 8005 00000000")) != IoResult::ok) continue;
        Bytes head(devlist::SIZE);
        listed = readExact(fd.get(), head, Clock::now() + 2s) == IoResult::ok;
        if (!listed) std::this_thread::sleep_for(20ms);  // the served thread still ending
    }
    EXPECT_TRUE(listed);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string text = p.errors();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("cannot start a thread for a connection"), std::string::npos) << text;
}

TEST(VirtualScopeProgram, MaxClientsClosesFurtherConnectionsAtOnce) {
    Program p({"--port", "0", "--max-clients", "2"});
    const uint16_t port = p.port();
    const size_t idle = test::openDescriptors(p.pid());
    Fd a = importFirst(port);
    Fd b = connect(port);
    ASSERT_TRUE(descriptorsUpTo(p.pid(), idle + 2)) << "both admitted";
    for (int i = 0; i < 2; ++i) {
        Fd c = connect(port);
        EXPECT_TRUE(closedAtOnce(c.get())) << i;
    }
    a.reset();
    b.reset();
    ASSERT_TRUE(descriptorsDownTo(p.pid(), idle)) << "both connections ended";
    EXPECT_EQ(loadBe32(deviceList(port), devlist::COUNT), 1u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string text = p.errors();
    EXPECT_EQ(text, "virtual-scope: serving 2 connections already: further ones are closed at once\n");
}

// The clients' connect limit is short (300 ms): a burst of them must find
// room in the listen queue even while the server is not accepting.
TEST(VirtualScopeProgram, ABurstOfConnectsAllGetTheirDeviceList) {
    Program p({"--port", "0"});
    const uint16_t port = p.port();
    p.signal(SIGSTOP);
    std::vector<Fd> burst;
    for (int i = 0; i < 40; ++i) {
        std::string reason;
        Fd fd = connectTcp("127.0.0.1", port, windrvr::USBIP_CONNECT_TIMEOUT, reason);
        EXPECT_TRUE(fd) << "connect " << i + 1 << ": " << reason;
        if (fd) {
            EXPECT_EQ(sendAll(fd.get(), hexBytes("0111 8005 00000000")), IoResult::ok);
        }
        burst.push_back(std::move(fd));
    }
    p.signal(SIGCONT);
    for (size_t i = 0; i < burst.size(); ++i) {
        if (!burst[i]) continue;
        Bytes head(devlist::SIZE);
        EXPECT_EQ(readExact(burst[i].get(), head, Clock::now() + 5s), IoResult::ok) << i + 1;
        EXPECT_EQ(loadBe32(head, devlist::COUNT), 1u) << i + 1;
    }
}

// make-sample-image, as the tests and the demo run it.
int runTool(const std::string& arguments, std::string& output) {
    const std::string command = std::string(MAKE_SAMPLE_IMAGE) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    output.clear();
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MakeSampleImage, WritesTheHeaderAskedForAndSaysHowToUseIt) {
    std::string output;
    EXPECT_EQ(runTool("--help", output), 0);
    EXPECT_EQ(output.find("usage: make-sample-image [--size BYTES] [--vendor ID] [--product ID] OUT.iic"), 0u)
        << output;
    const std::string path = tempPath("other.iic");
    EXPECT_EQ(runTool("--size 4000 --product 0x11 " + path, output), 0) << output;
    const Bytes image = readFile(path);
    ASSERT_EQ(image.size(), 4000u);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 7), hexBytes("b2 a8 0d 11 00 00 00"));
    for (const char* bad : {"--size 10 x.iic", "--product 0x10000 x.iic", "--frob x.iic", "", "a b"}) {
        EXPECT_EQ(runTool(bad, output), 64) << bad;
        EXPECT_NE(output.find("usage:"), std::string::npos) << bad;
    }
}

// With stdin, stdout or stderr closed, the image is the same and the exit
// code is true: 0 when written, 1 when the file cannot be, 64 for a usage
// error.
TEST(MakeSampleImage, AClosedStandardDescriptorChangesNothing) {
    std::string output;
    const std::string reference = tempPath("reference.iic");
    ASSERT_EQ(runTool(reference, output), 0) << output;
    for (const int closed : {0, 1, 2}) {
        test::ChildOptions options;
        options.beforeExec = [closed] { ::close(closed); };
        const std::string path = tempPath("closed.iic");
        test::ChildProcess made(MAKE_SAMPLE_IMAGE, {path}, options);
        EXPECT_EQ(made.wait(), 0) << closed;
        EXPECT_EQ(readFile(path), readFile(reference)) << closed;
        test::ChildProcess unwritable(MAKE_SAMPLE_IMAGE, {tempPath("no/such/dir/x.iic")}, options);
        EXPECT_EQ(unwritable.wait(), 1) << closed;
        test::ChildProcess usage(MAKE_SAMPLE_IMAGE, {"--frob", path}, options);
        EXPECT_EQ(usage.wait(), 64) << closed;
    }
}

// A file name made with make-sample-image (`arguments` before the name).
std::string sampleImage(const std::string& name, const std::string& arguments = "") {
    const std::string path = tempPath(name);
    std::string output;
    EXPECT_EQ(runTool(arguments + " " + path, output), 0) << output;
    return path;
}

// A port no one listens on now.
uint16_t freePort() {
    std::string error;
    Fd taken = listenTcp("127.0.0.1", 0, error);
    return taken ? localPort(taken.get()) : 0;
}

// Until a server listens on `port` (at most 5 s).
bool listening(uint16_t port) {
    for (int i = 0; i < 250; ++i) {
        std::string error;
        if (connectTcp("127.0.0.1", port, 200ms, error)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The device list once it holds `count` devices (at most 5 s).
Bytes deviceListOf(uint16_t port, uint32_t count) {
    Bytes list = deviceList(port);
    for (int i = 0; i < 250 && loadBe32(list, devlist::COUNT) != count; ++i) {
        std::this_thread::sleep_for(20ms);
        list = deviceList(port);
    }
    return list;
}

// What a device list says of its devices: "BUSID VVVV:PPPP" each.
std::vector<std::string> listed(const Bytes& list) {
    std::vector<std::string> devices;
    for (uint32_t i = 0; i < loadBe32(list, devlist::COUNT); ++i) {
        const size_t at = devlist::SIZE + i * (device::SIZE + interface::SIZE);
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", loadBe16(list, at + device::ID_VENDOR),
                      loadBe16(list, at + device::ID_PRODUCT));
        devices.push_back(std::string(reinterpret_cast<const char*>(&list[at + device::BUSID])) + " " + ids);
    }
    return devices;
}

// SIGUSR1 power-cycles every device: its importer loses it, and it comes
// back from its EEPROM under the identifiers there, or stays away and says
// so once.
TEST(VirtualScopeProgram, Sigusr1PowerCyclesEveryDevice) {
    const std::string path = tempPath("cycled.bin");
    const Bytes other = readFile(sampleImage("other.iic", "--product 0x11"));
    Bytes eeprom(8192, 0xFF);
    std::copy(other.begin(), other.end(), eeprom.begin());
    writeFile(path, eeprom);
    // 1-1 keeps its EEPROM in the file, 1-2 has an erased one.
    Program p({"--port", "0", "--count", "2", "--eeprom", path, "--power-off-ms", "300"});
    const uint16_t port = p.port();
    Fd holder = importFirst(port);
    p.signal(SIGUSR1);
    EXPECT_TRUE(closedAtOnce(holder.get()));
    EXPECT_EQ(listed(deviceListOf(port, 1)), std::vector<std::string>{"1-1 0da8:0011"});
    EXPECT_EQ(p.readLine(), "virtual-scope: 1-1: power-cycled, back as 0da8:0011");
    writeEeprom(importFirst(port).get(), 1, 0x0010, 0xAB);

    p.signal(SIGUSR1);  // 1-2 stays away, and says nothing more
    EXPECT_EQ(p.readLine(), "virtual-scope: 1-1: power-cycled, back as 0da8:0011");
    EXPECT_EQ(listed(deviceListOf(port, 1)), std::vector<std::string>{"1-1 0da8:0011"});
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.errors(), "virtual-scope: 1-2: the oscilloscope would not start: EEPROM address 0 holds 0xFF, "
                          "not 0xB2; it stays off until the program ends\n");
    EXPECT_EQ(readFile(path)[0x10], 0xAB);
}

// The EEPROM file of a full file system (here: a file size limit) fails the
// write, and says so once, on stderr.
TEST(VirtualScopeProgram, AWriteTheEepromFileRefusesIsSaidOnce) {
    const std::string path = tempPath("refusing.bin");
    writeFile(path, Bytes(8192, 0xFF));
    test::ChildOptions limited;
    limited.beforeExec = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{0x20, 0x20};
        ::setrlimit(RLIMIT_FSIZE, &small);
    };
    Program p({"--port", "0", "--eeprom", path}, limited);
    const uint16_t port = p.port();
    ASSERT_EQ(::truncate(path.c_str(), 0x20), 0);  // the file now ends where the limit is
    Fd fd = importFirst(port);
    writeEeprom(fd.get(), 1, 0x0010, 0x11);
    for (uint32_t seq = 2; seq <= 3; ++seq) {
        Bytes h = hexBytes("00000001 00000000 00010001 00000000 00000000"
                           "00000000 00000001 00000000 ffffffff 00000000 40d1000100000100 22");
        storeBe32(h, hdr::SEQNUM, seq);
        const Bytes ret = exchange(fd.get(), h, hdr::SIZE);
        EXPECT_NE(loadBe32(ret, hdr::STATUS), 0u) << "a write the file did not take was answered";
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.errors(), "virtual-scope: the EEPROM file " + path +
                              " did not take the write at address 0x0100 (File too large): that transfer "
                              "failed, as each one will that the file refuses (said once)\n");
}

// Started with stdin, stdout or stderr closed, the program's messages do not
// land in the EEPROM file (the banner, a power cycle's line, a device that
// would not start), and it serves and ends as it should.
TEST(VirtualScopeProgram, AClosedStandardDescriptorTakesNoMessage) {
    for (const int closed : {0, 1, 2}) {
        const std::string path = tempPath("closed.bin");
        const uint16_t port = freePort();
        test::ChildOptions options;
        options.beforeExec = [closed] { ::close(closed); };
        Program p({"--port", std::to_string(port), "--count", "2", "--eeprom", path, "--power-off-ms", "0"},
                  options);
        ASSERT_TRUE(listening(port)) << closed;
        ASSERT_TRUE(update(port, 0xB2)) << closed;
        p.signal(SIGUSR1);
        EXPECT_EQ(deviceListOf(port, 1).size(), devlist::SIZE + device::SIZE + interface::SIZE) << closed;
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0) << closed;
        Bytes expected(8192, 0xFF);
        for (size_t a = 0; a < 7168; ++a) expected[a] = uint8_t(a * 7 + 0xB2);
        EXPECT_EQ(readFile(path), expected) << closed;
    }
}

// romwrite-cli killed outright in the middle of an update: the command that
// resumes it finds the device free at once, in every phase.
TEST(VirtualScopeProgram, AKilledImportersDeviceIsFreeAtOnce) {
    const std::string image = sampleImage("resume.iic");
    const std::string path = tempPath("resume.bin");
    const std::string trace = tempPath("resume-trace.txt");
    Program p({"--port", "0", "--eeprom", path, "--trace", trace});
    const std::string server = "127.0.0.1:" + std::to_string(p.port());
    test::ChildOptions env;
    env.env = {"ROMWRITE_USBIP=" + server, "ROMWRITE_LIBUSB=off"};
    env.unset = {"ROMWRITE_SIMULATE"};
    // Transfers served so far: the trace's lines, read as they come.
    std::ifstream in(trace);
    long seen = 0;
    auto lines = [&in, &seen] {
        in.clear();
        for (int c; (c = in.get()) != EOF;) seen += c == '\n';
        return seen;
    };
    // In the writes, and in the verify that follows them.
    for (const long at : {8L, 3000L, 7230L}) {
        const long before = lines();
        test::ChildProcess client(ROMWRITE_CLI, {image}, env);
        for (int i = 0; i < 3000 && lines() < before + at && !client.waitFor(0ms); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(client.waitFor(0ms)) << at << ": the update ended first";
        client.signal(SIGKILL);
        EXPECT_EQ(client.wait(), -SIGKILL);
        test::ChildProcess resume(ROMWRITE_CLI, {"--device", "usbip:" + server + "/1-1", "--only-changed", image}, env);
        EXPECT_EQ(resume.wait(), 0) << at << ": " << resume.errors();
        EXPECT_NE(resume.output().find("Verified addresses 1 to 7167"), std::string::npos) << at;
    }
}

}  // namespace
