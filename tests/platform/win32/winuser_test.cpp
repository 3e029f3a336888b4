// wsprintfA as the window's progress text uses it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/winuser.h"

namespace {

TEST(WsprintfA, FormatsAsTheWin32Call) {
    char out[64];
    // Fills the buffer with '#' before each call, so a missing terminator would show. It also
    // checks that the return value is the length of the text written.
    const auto fmt = [&](auto... args) {
        std::memset(out, '#', sizeof out);
        const int n = wsprintfA(out, args...);
        EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
        return std::string(out);
    };
    EXPECT_EQ(fmt("%3.2d%% Completed", 1), " 01% Completed");
    EXPECT_EQ(fmt("%3.2d%% Completed", 42), " 42% Completed");
    EXPECT_EQ(fmt("%3.2d%% Completed", 100), "100% Completed");
    EXPECT_EQ(fmt("[%-4s|%5s]", "ab", "cd"), "[ab  |   cd]");
    EXPECT_EQ(fmt("%04x %X %#x", 0xab, 0xabu, 0x1f), "00ab AB 0x1f");
    EXPECT_EQ(fmt("%c%i %u %lu", 'z', -7, 4000000000u, 123456789ul), "z-7 4000000000 123456789");
    // The h modifier keeps 16 bits: 65537 prints as 1.
    EXPECT_EQ(fmt("%hd %hu", 65537, 65537), "1 1");
}

TEST(WsprintfA, StopsAt1024Characters) {
    std::vector<char> out(2048, '#');
    const std::string longText(1500, 'x');
    // Output stops at 1023 characters plus the terminator, however long the argument is.
    EXPECT_EQ(wsprintfA(out.data(), "%s", longText.c_str()), 1023);
    EXPECT_EQ(std::strlen(out.data()), 1023u);
}

}  // namespace
