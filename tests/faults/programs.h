// The real programs as the fault tests run them: virtual-scope on a free
// port, romwrite-cli pointed at it (and at nothing else of this machine or
// the user's environment), sample images and EEPROM files.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tools/romwrite/firmware_image.h"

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

// virtual-scope with these options on a free port.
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
        options.insert(options.begin(), {"--port", "0"});
        return options;
    }
    uint16_t d_port;
};

// The environment of a program that must meet only the devices a test sets up.
inline test::ChildOptions only(std::vector<std::string> settings) {
    test::ChildOptions o;
    o.unset = {"ROMWRITE_SIMULATE", "ROMWRITE_USBIP"};
    o.env = std::move(settings);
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

}  // namespace faults
