/*
 * Checks the kernel error stack that pushError fills, and the g_errorTexts table indexed by error
 * code. A copy of g_errorStack taken during static initialization shows the stack before any push.
 * The fixture tests clear the live stack in SetUp, so each one starts at entry zero with a count
 * of zero. The wrap-around test clears again for each of its cases, because they all run inside
 * one test.
 */
#include <gtest/gtest.h>

#include <iterator>

#include <cstring>
#include <string>

#include "kernel/tarvic7_error.h"
#include "tests/support/error_stack.h"

namespace {

// Taken before any test runs: the stack is zero before any code records.
const ErrorStack g_atStart = g_errorStack;

// Clearing in SetUp stops pushes made by earlier tests from shifting the entry and count each test
// expects.
class ErrorStackTest : public ::testing::Test {
protected:
    void SetUp() override { test::clearErrorStack(); }
};

// Reads the static copy rather than the live stack, because a test run before this one may already
// have pushed.
TEST(ErrorStackStart, IsEmptyAndZeroBeforeAnyPush) {
    EXPECT_EQ(g_atStart.d_stackPointer, 0);
    for (const ErrorEntry& e : g_atStart.d_entries) {
        EXPECT_EQ(e.d_code, 0);
        EXPECT_EQ(e.d_line, 0);
        EXPECT_EQ(e.d_file[0], '\0');
    }
}

// From a cleared stack, the first push lands in entry 0 and raises the count to exactly 1.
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
        test::clearErrorStack();
        for (int k = 1; k <= c.pushes; ++k)
            pushError(static_cast<uint8_t>(k), ("file" + std::to_string(k)).c_str(), 100 + k);
        EXPECT_EQ(g_errorStack.d_stackPointer, c.count) << c.pushes << " pushes";
        // Only entries that some push reached are checked; with 9 pushes, entry 9 is left as the
        // clear made it.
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

// Overwriting the caller's array after the push must leave the entry unchanged, so pushError has
// to copy the path. Code 200, far past the 25 texts, must be stored as given.
TEST_F(ErrorStackTest, CopiesThePathAndStoresAnyCode) {
    char path[] = "tools/romwrite/usb.cpp";
    pushError(200, path, 7);
    std::memset(path, 'x', sizeof(path) - 1);
    EXPECT_STREQ(g_errorStack.d_entries[0].d_file, "tools/romwrite/usb.cpp");
    EXPECT_EQ(g_errorStack.d_entries[0].d_code, 200);
}

TEST_F(ErrorStackTest, CutsAPathLongerThanTheFieldAndKeepsItTerminated) {
    // Filling entry 1 with 'y' bytes shows whether copying the long path ran past entry 0's field:
    // entry 1's code must still read 'y'.
    std::memset(&g_errorStack.d_entries[1], 'y', sizeof(ErrorEntry));  // poison the next entry
    const std::string longPath(1000, 'p');
    pushError(1, longPath.c_str(), 1);
    const ErrorEntry& e = g_errorStack.d_entries[0];
    // A cut path keeps ERROR_FILE_SIZE - 1 characters and its terminator, which fills the field
    // exactly.
    EXPECT_EQ(std::strlen(e.d_file), static_cast<size_t>(ERROR_FILE_SIZE - 1));
    EXPECT_EQ(e.d_line, 1);
    EXPECT_EQ(g_errorStack.d_entries[1].d_code, 'y');
}

TEST(ErrorTexts, AllTwentyFiveAsDocumented) {
    const char* const texts[] = {
        "Not enough memory for allocation",
        "USB Open Error",
        "No Tarvic 7(A) found",
        "Too many Tarvic 7(A) found",
        "USB Device Open Error",
        "USB Incorrect WinDriver version",
        "Can't write FPGA registers",
        "Can't read FPGA registers",
        "Can't read data from buffer",
        "Can't convert data from usb to raw data    ",
        "Can't read calibration data from hardware",
        "Can't write calibration data to hardware",
        "Format error of Calibration1 format",
        "Can't create temporaty file - Win32 Error",
        "Can't find Tarvic 7(A) Path from the registry",
        "Can't find firmware path from the registry",
        "There is no buffer",
        "While transforming data from hardware to raw data, ch1 and ch2 bit is different",
        "While transforming data from hardware to raw data, bit1 and bit2 is different",
        "Error Critical",
        "FFT data size is not 2^n",
        "No such parameter",
        "Attempt to write NULL memory data",
        "Hardware Version in Tarvic 7(A) doesn't match with registry",
        "Error in Zero Calibration",
    };
    // The static_assert guards the expected list itself. The ASSERT then stops the test before
    // indexing if the kernel table has another count, because each index is an error code.
    static_assert(std::size(texts) == 25);
    ASSERT_EQ(std::size(g_errorTexts), std::size(texts));
    for (size_t code = 0; code < std::size(texts); ++code)
        EXPECT_STREQ(g_errorTexts[code], texts[code]) << "code " << code;
}

}  // namespace
