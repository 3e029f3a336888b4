// make-sample-image: writes a boot image for tests and demos. The layout is
// the one the update expects: the format byte 0xB2, vendor, product and
// device id (16 bits each, low byte first), then load records (length and
// load address, 16 bits each, high byte first, bit 15 of the length on the
// last record) with pseudo-random contents, the same for the same size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    size_t size = 6000;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) size = std::strtoul(argv[++i], nullptr, 10);
        else if (out == nullptr && a[0] != '-') out = argv[i];
        else out = nullptr, i = argc;
    }
    if (out == nullptr || size < 11) {
        std::fprintf(stderr, "usage: make-sample-image [--size BYTES] OUT.iic\n");
        return 2;
    }
    std::vector<uint8_t> image = {0xB2, 0xA8, 0x0D, 0x01, 0x00, 0x00, 0x00};
    uint32_t seed = 0x2545F491u ^ uint32_t(size);
    uint16_t address = 0x0000;
    while (image.size() < size) {
        size_t room = size - image.size() - 4;
        size_t length = room < 1023 ? room : 1023;
        const bool last = image.size() + 4 + length >= size;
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
        if (size - image.size() < 5) image.resize(size, 0x00);  // too short for one more record
    }
    FILE* f = std::fopen(out, "wb");
    if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
        std::perror(out);
        return 1;
    }
    return 0;
}
