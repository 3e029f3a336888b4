// The real programs as the fault tests run them: virtual-scope on a free
// port, romwrite-cli pointed at it (and at nothing else of this machine or
// the user's environment), sample images and EEPROM files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tools/common/firmware_image.h"

namespace faults {

using test::Bytes;
using test::readFile;

constexpr size_t WRITTEN = IMAGE_WRITTEN_SIZE;
constexpr size_t EEPROM = IMAGE_BUFFER_SIZE;

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The setting that points romwrite-cli at a USB/IP server on this port.
inline std::string usbipSetting(uint16_t port) {
    return "ROMWRITE_USBIP=127.0.0.1:" + std::to_string(port);
}

// virtual-scope with these options on a free port (unless they name one).
class VirtualScope : public test::ChildProcess {
public:
    explicit VirtualScope(std::vector<std::string> options, test::ChildOptions child = {})
        : ChildProcess(VIRTUAL_SCOPE, withPort(std::move(options)), std::move(child)),
          d_port(test::listeningPort(*this)) {
        EXPECT_NE(d_port, 0) << errors();
    }
    uint16_t port() const { return d_port; }
    std::string usbip() const { return usbipSetting(d_port); }
    // SIGTERM, and the exit code.
    int stop() {
        signal(SIGTERM);
        return wait();
    }

private:
    static std::vector<std::string> withPort(std::vector<std::string> options) {
        if (std::find(options.begin(), options.end(), "--port") == options.end())
            options.insert(options.begin(), {"--port", "0"});
        return options;
    }
    uint16_t d_port;
};

// A state folder of the test program's own: no journal of the user's is
// read or written.
inline const std::string& testState() {
    static const test::ScratchDir dir;
    static const std::string path = dir.path().string();
    return path;
}

// The environment of a program that must meet only the devices a test sets
// up (and keep its journal where the test says, or in testState()).
inline test::ChildOptions only(std::vector<std::string> settings) {
    test::ChildOptions o;
    o.unset = {"ROMWRITE_SIMULATE", "ROMWRITE_USBIP"};
    o.env = {"XDG_STATE_HOME=" + testState()};
    o.env.insert(o.env.end(), settings.begin(), settings.end());
    o.env.push_back("ROMWRITE_LIBUSB=off");
    return o;
}

struct Outcome {
    int code;
    std::string out, err;
};

// romwrite-cli to its end.
inline Outcome romwriteCli(std::vector<std::string> args, std::vector<std::string> settings) {
    test::ChildProcess p(ROMWRITE_CLI, std::move(args), only(std::move(settings)));
    std::string out = p.output();
    std::string err = p.errors();
    return {p.wait(), std::move(out), std::move(err)};
}

// A boot image from make-sample-image, and the same as the EEPROM holds it
// once written (0xFF up to 7168 bytes).
struct SampleImage {
    std::string path;
    Bytes written;

    explicit SampleImage(const std::string& file) : path(file) {
        test::ChildProcess maker(MAKE_SAMPLE_IMAGE, {path});
        EXPECT_EQ(maker.wait(), 0);
        written = readFile(path);
        written.resize(WRITTEN, 0xFF);
    }
};

// "the write to address 0x01A3 (419) failed", as romwrite-cli names it.
inline std::string failedWrite(size_t address) {
    char text[64];
    std::snprintf(text, sizeof text, "the write to address 0x%04zX (%zu) failed", address, address);
    return text;
}

// The text with its lines joined: messages are wrapped to fit 80 columns.
inline std::string joined(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A failed write as romwrite-cli reports it: the address named, and the
// later writes in flight then that the oscilloscope took, and those of
// unknown fate.
struct ReportedFailure {
    size_t address = 0;
    size_t acknowledgedAfter = 0, unknownAfter = 0;
};
inline std::optional<ReportedFailure> reportedFailure(const std::string& err) {
    const std::string text = joined(err);
    const size_t at = text.find("the write to address 0x");
    if (at == std::string::npos) return std::nullopt;
    ReportedFailure f;
    if (std::sscanf(text.c_str() + at, "the write to address 0x%*X (%zu) failed", &f.address) != 1)
        return std::nullopt;
    const std::string rest = text.substr(at, text.find('.', at) - at);
    if (const size_t took = rest.find("the oscilloscope took "); took != std::string::npos)
        std::sscanf(rest.c_str() + took, "the oscilloscope took %zu", &f.acknowledgedAfter);
    if (const size_t may = rest.find(" may or may not"); may != std::string::npos) {
        const size_t start = rest.rfind("; ", may);
        if (start != std::string::npos) std::sscanf(rest.c_str() + start, "; %zu", &f.unknownAfter);
    }
    return f;
}

// A pseudo-terminal: its far end becomes a child's controlling terminal and
// its stdin, stdout and stderr; closing this end hangs it up, as a terminal
// window closed or an SSH session dropped does.
class Pty {
public:
    Pty() : d_master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (d_master < 0 || ::grantpt(d_master) != 0 || ::unlockpt(d_master) != 0) ADD_FAILURE() << "no pty";
        if (const char* name = d_master >= 0 ? ::ptsname(d_master) : nullptr) d_slave = name;
    }
    ~Pty() { hangUp(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // For ChildOptions::beforeExec: a session of its own, this terminal its
    // controlling one.
    std::function<void()> asTerminal() const {
        return [slave = d_slave] {
            ::setsid();
            const int fd = ::open(slave.c_str(), O_RDWR);
            if (fd < 0) ::_exit(126);
            for (int std = 0; std <= 2; ++std) ::dup2(fd, std);
            if (fd > 2) ::close(fd);
        };
    }
    // Reads what the child has shown, so that it never waits for room.
    void drain() {
        char buffer[4096];
        pollfd p{d_master, POLLIN, 0};
        while (d_master >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(d_master, buffer, sizeof buffer);
            if (n <= 0) break;
            d_seen.append(buffer, size_t(n));
        }
    }
    void hangUp() {
        if (d_master >= 0) ::close(d_master);
        d_master = -1;
    }
    const std::string& seen() const { return d_seen; }

private:
    int d_master;
    std::string d_slave;
    std::string d_seen;
};

}  // namespace faults
