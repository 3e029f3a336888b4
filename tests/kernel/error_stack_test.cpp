#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/tarvic7_error.h"

namespace {

// Taken before any test runs: the stack is zero before any code records.
const ErrorStack g_atStart = g_errorStack;

class ErrorStackTest : public ::testing::Test {
protected:
    void SetUp() override { std::memset(&g_errorStack, 0, sizeof(g_errorStack)); }
};

TEST(ErrorStackStart, IsEmptyAndZeroBeforeAnyPush) {
    EXPECT_EQ(g_atStart.d_stackPointer, 0);
    for (const ErrorEntry& e : g_atStart.d_entries) {
        EXPECT_EQ(e.d_code, 0);
        EXPECT_EQ(e.d_line, 0);
        EXPECT_EQ(e.d_file[0], '\0');
    }
}

TEST_F(ErrorStackTest, OnePushFillsEntryZero) {
    pushError(5, "kernel/usb_windriver.cpp", 84);
    EXPECT_EQ(g_errorStack.d_stackPointer, 1);
    EXPECT_EQ(g_errorStack.d_entries[0].d_code, 5);
    EXPECT_STREQ(g_errorStack.d_entries[0].d_file, "kernel/usb_windriver.cpp");
    EXPECT_EQ(g_errorStack.d_entries[0].d_line, 84);
}

// Push k writes entry (k-1) % 10; the count restarts at 1 after a full stack.
TEST_F(ErrorStackTest, WrapsAroundWithoutShifting) {
    const struct {
        int pushes;
        int count;
    } cases[] = {{9, 9}, {10, 10}, {11, 1}, {19, 9}, {20, 10}, {21, 1}};
    for (const auto& c : cases) {
        std::memset(&g_errorStack, 0, sizeof(g_errorStack));
        for (int k = 1; k <= c.pushes; ++k)
            pushError(static_cast<uint8_t>(k), ("file" + std::to_string(k)).c_str(), 100 + k);
        EXPECT_EQ(g_errorStack.d_stackPointer, c.count) << c.pushes << " pushes";
        for (int e = 0; e < MAX_ERROR_STACK && e < c.pushes; ++e) {
            // The latest push that landed on entry e.
            int k = e + 1;
            while (k + MAX_ERROR_STACK <= c.pushes) k += MAX_ERROR_STACK;
            EXPECT_EQ(g_errorStack.d_entries[e].d_code, k) << c.pushes << " pushes, entry " << e;
            EXPECT_EQ(g_errorStack.d_entries[e].d_line, 100 + k);
            EXPECT_EQ(std::string(g_errorStack.d_entries[e].d_file), "file" + std::to_string(k));
        }
    }
}

TEST_F(ErrorStackTest, CopiesThePathAndStoresAnyCode) {
    char path[] = "tools/romwrite/usb.cpp";
    pushError(200, path, 7);
    std::memset(path, 'x', sizeof(path) - 1);
    EXPECT_STREQ(g_errorStack.d_entries[0].d_file, "tools/romwrite/usb.cpp");
    EXPECT_EQ(g_errorStack.d_entries[0].d_code, 200);
}

TEST_F(ErrorStackTest, CutsAPathLongerThanTheFieldAndKeepsItTerminated) {
    std::memset(&g_errorStack.d_entries[1], 'y', sizeof(ErrorEntry));  // poison the next entry
    const std::string longPath(1000, 'p');
    pushError(1, longPath.c_str(), 1);
    const ErrorEntry& e = g_errorStack.d_entries[0];
    EXPECT_EQ(std::strlen(e.d_file), static_cast<size_t>(ERROR_FILE_SIZE - 1));
    EXPECT_EQ(e.d_line, 1);
    EXPECT_EQ(g_errorStack.d_entries[1].d_code, 'y');
}

TEST(ErrorTexts, TableAsDocumented) {
    EXPECT_STREQ(g_errorTexts[0], "Not enough memory for allocation");
    EXPECT_STREQ(g_errorTexts[1], "USB Open Error");
    EXPECT_STREQ(g_errorTexts[2], "No Tarvic 7(A) found");
    EXPECT_STREQ(g_errorTexts[3], "Too many Tarvic 7(A) found");
    EXPECT_STREQ(g_errorTexts[5], "USB Incorrect WinDriver version");
    EXPECT_STREQ(g_errorTexts[6], "Can't write FPGA registers");
    EXPECT_STREQ(g_errorTexts[7], "Can't read FPGA registers");
    EXPECT_STREQ(g_errorTexts[8], "Can't read data from buffer");
    EXPECT_STREQ(g_errorTexts[9], "Can't convert data from usb to raw data    ");
    EXPECT_STREQ(g_errorTexts[13], "Can't create temporaty file - Win32 Error");
    EXPECT_STREQ(g_errorTexts[24], "Error in Zero Calibration");
}

}  // namespace
