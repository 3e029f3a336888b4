// Byte strings for tests that compare what crosses a boundary with literal
// bytes written from a protocol's tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<uint8_t>;

// Bytes from a string of hex pairs, blanks ignored: "40 D1 00 01".
Bytes hexBytes(const char* text);
inline Bytes hexBytes(const std::string& text) { return hexBytes(text.c_str()); }

// The text's bytes, zero-filled to `size` (a fixed-width string field).
Bytes padded(const std::string& text, size_t size);

Bytes concat(std::initializer_list<Bytes> parts);

// A file's whole contents; empty when it cannot be read.
Bytes readFile(const std::string& path);

// "40d10001": what crossed, for comparisons and messages.
std::string hexDump(const Bytes& bytes);

}  // namespace test
