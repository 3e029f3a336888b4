// The virtual-scope program: its options, a busy port, the signals that end
// it, and the EEPROM file that must be right even when it is killed.
#include <gtest/gtest.h>

#include "tests/support/bytes.h"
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

namespace {

using namespace usbip;
using test::Bytes;
using test::concat;
using test::hexBytes;
using test::padded;

// The program with its output on pipes.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        d_pid = ::fork();
        if (d_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<char*> argv{const_cast<char*>(VIRTUAL_SCOPE)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(VIRTUAL_SCOPE, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        d_out.reset(out[0]);
        d_err.reset(err[0]);
    }
    ~Program() {
        if (d_pid > 0) {
            ::kill(d_pid, SIGKILL);
            ::waitpid(d_pid, nullptr, 0);
        }
    }

    // The port from the line the program prints once it listens.
    uint16_t port() {
        const std::string line = readLine(d_out.get());
        const size_t colon = line.rfind(':');
        return colon == std::string::npos ? 0 : uint16_t(std::stoi(line.substr(colon + 1)));
    }
    void signal(int sig) { ::kill(d_pid, sig); }
    // The exit code, or -signal.
    int wait() {
        int status = 0;
        ::waitpid(d_pid, &status, 0);
        d_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    std::string errors() { return readAll(d_err.get()); }

private:
    static std::string readLine(int fd) {
        std::string s;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    static std::string readAll(int fd) {
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    }

    pid_t d_pid = -1;
    Fd d_out, d_err;
};

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

    Program bad({"--port", "0", "--count", "zero"});
    EXPECT_EQ(bad.wait(), 2);
    Program unknown({"--frobnicate"});
    EXPECT_EQ(unknown.wait(), 2);
}

// A host name is taken as well as an address; loopback by name warns of
// nothing.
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
    EXPECT_EQ(p.errors().find("warning"), std::string::npos) << p.errors();
}

TEST(VirtualScopeProgram, ListeningBeyondLoopbackWarns) {
    Program p({"--port", "0", "--listen", "0.0.0.0"});
    ASSERT_NE(p.port(), 0);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.errors().find("warning"), std::string::npos);
}

TEST(VirtualScopeProgram, EepromFileIsWrittenBeforeEachAnswer) {
    const std::string path = tempPath("eeprom.bin");
    {
        std::ofstream(path, std::ios::binary) << "ABC";  // shorter than the EEPROM
    }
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

}  // namespace

namespace {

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
        EXPECT_EQ(runTool(bad, output), 2) << bad;
        EXPECT_NE(output.find("usage:"), std::string::npos) << bad;
    }
}

}  // namespace
