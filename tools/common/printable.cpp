/*
 * Copies the text byte by byte and keeps printable ASCII and whole, acceptable UTF-8 sequences as
 * they are. Newline, tab and carriage return become "\n", "\t" and "\r", and every other byte
 * becomes "\x" followed by two hex digits. For each byte at or above 0x80, utf8Length decides how
 * many bytes form one sequence that may be kept.
 */
#include "tools/common/printable.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence starting at `at`, or 0.
size_t utf8Length(const std::string& s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b = byte(at);
    size_t n = 0;
    unsigned min = 0;
    unsigned code = 0;
    // The lead byte fixes the sequence's length and the smallest code point that length may carry.
    // 0xC0, 0xC1, bytes above 0xF4 and lone continuation bytes are never lead bytes, so they
    // return 0.
    if (b >= 0xC2 && b <= 0xDF) n = 2, min = 0x80, code = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, min = 0x800, code = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, min = 0x10000, code = b & 0x07;
    else return 0;
    // A sequence cut short by the end of the string counts as invalid.
    if (at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    // This rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 minimum), values past
    // U+10FFFF and UTF-16 surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    // C1 controls are controls too
    if (code >= 0x80 && code <= 0x9F) return 0;
    return n;
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // ASCII controls skip utf8Length. A byte whose sequence is rejected gets n 0 and falls
        // through to the escapes below, one byte at a time.
        if (const size_t n = c >= 0x80 ? utf8Length(text, i) : 0; n > 0) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: {
            char escaped[8];
            // ESC (0x1b) becomes the four characters "\x1b", and the buffer of 8 holds them with
            // their terminator.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
        }
        ++i;
    }
    return out;
}
