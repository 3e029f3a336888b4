// SHA-256 (FIPS 180-4), for the journal's record of which image was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The digest of `size` bytes as 64 lower-case hex digits, as sha256sum prints it.
std::string sha256Hex(const uint8_t* data, size_t size);
