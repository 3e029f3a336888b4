// make-sample-image: writes a boot image for tests and demos. The layout is
// the one the device boots from: the header (the format byte 0xB2, vendor,
// product and device id), then load records (length and load address, 16
// bits each, high byte first, bit 15 of the length on the last record) with
// pseudo-random contents, the same for the same size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/standard_streams.h"
#include "romwrite/version.h"
#include "simulator/boot_header.h"
#include "simulator/options.h"
#include "simulator/scope.h"

namespace {

// The header names the identifiers the device starts with out of the box,
// unless told otherwise.
constexpr uint16_t DEFAULT_PRODUCT = 0x0001;

std::string usageText() {
    char text[768];
    std::snprintf(text, sizeof text,
                  "usage: make-sample-image [--size BYTES] [--vendor ID] [--product ID] OUT.iic\n"
                  "Writes a boot image for the oscilloscope to OUT.iic, to rehearse an update.\n"
                  "  --size BYTES   the image's size (default 6000; at least 11)\n"
                  "  --vendor ID    the USB vendor the header names (default 0x%04x)\n"
                  "  --product ID   the USB product the header names (default 0x%04x)\n"
                  "  -h, --help     show this text\n"
                  "  --version      print the version and exit\n"
                  "exit codes:\n"
                  "  0   written\n"
                  "  1   the file cannot be written\n"
                  "  64  usage error\n",
                  sim::SCOPE_VENDOR_ID, DEFAULT_PRODUCT);
    return text;
}

int usage(const std::string& problem) {
    std::fprintf(stderr, "make-sample-image: %s\n%s", problem.c_str(), usageText().c_str());
    return sim::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a closed stdout or stderr must not lend its number to the
    // next file or socket opened, which would then receive the messages.
    if (!posix::openStandardDescriptors()) return 1;
    long size = 6000, vendor = sim::SCOPE_VENDOR_ID, product = DEFAULT_PRODUCT;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("make-sample-image %s\n", romwrite::VERSION);
            return 0;
        }
        long* target = a == "--size" ? &size : a == "--vendor" ? &vendor
                                : a == "--product"                      ? &product
                                                                        : nullptr;
        if (target != nullptr) {
            if (i + 1 >= argc) return usage(a + " needs a value");
            const long max = target == &size ? 1L << 20 : 0xFFFF;
            if (!sim::parseNumber(argv[++i], target == &size ? 11 : 0, max, *target))
                return usage(a + ": bad value " + argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option " + a);
        } else if (out == nullptr) {
            out = argv[i];
        } else {
            return usage("more than one output file");
        }
    }
    if (out == nullptr) return usage("no output file given");
    const auto header =
        sim::encodeBootHeader({sim::boot::FORMAT_LOAD, uint16_t(vendor), uint16_t(product), 0x0000});
    std::vector<uint8_t> image(header.begin(), header.end());
    uint32_t seed = 0x2545F491u ^ uint32_t(size);
    const size_t bytes = static_cast<size_t>(size);
    uint16_t address = 0x0000;
    while (image.size() < bytes) {
        size_t room = bytes - image.size() - 4;
        size_t length = room < 1023 ? room : 1023;
        const bool last = image.size() + 4 + length >= bytes;
        const uint16_t word = uint16_t(length | (last ? 0x8000 : 0));
        image.push_back(uint8_t(word >> 8));
        image.push_back(uint8_t(word));
        image.push_back(uint8_t(address >> 8));
        image.push_back(uint8_t(address));
        for (size_t k = 0; k < length; ++k) {
            seed = seed * 1664525u + 1013904223u;
            image.push_back(uint8_t(seed >> 24));
        }
        address = uint16_t(address + length);
        if (bytes - image.size() < 5) image.resize(bytes, 0x00);  // too short for one more record
    }
    FILE* f = std::fopen(out, "wb");
    if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
        std::perror(out);
        return 1;
    }
    return 0;
}
