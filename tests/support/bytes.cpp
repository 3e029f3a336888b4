/*
 * Builds byte vectors for tests: hex text parsed into bytes, fixed-width zero-filled fields,
 * concatenation, whole files, and a lowercase hex dump of any of them.
 */
#include "tests/support/bytes.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test {

Bytes hexBytes(const char* text) {
    Bytes out;
    // Holds the first digit of a pair until its second arrives, and is -1 between pairs; because
    // blanks are skipped without resetting it, "4 0" still gives 0x40.
    int high = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::isspace(static_cast<unsigned char>(*p))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(*p))) throw std::invalid_argument(text);
        // Digits and both letter cases map to 0 to 15: 'D' and 'd' both give 13.
        const int nibble = std::isdigit(static_cast<unsigned char>(*p))
                               ? *p - '0'
                               : std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // An odd count of digits such as "40D" throws with the whole text, and so does any character
    // that is neither blank nor hex.
    if (high >= 0) throw std::invalid_argument(text);
    return out;
}

Bytes padded(const std::string& text, size_t size) {
    Bytes out(text.begin(), text.end());
    // A text longer than `size` is cut to `size`; a shorter one is filled with zeros: "AB" at size
    // 4 gives 41 42 00 00.
    out.resize(size, 0);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unopened stream yields no characters, so a missing file gives an empty result.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hexDump(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace test
