/*
 * Tests the version and buffer bookkeeping of the kernel Hardware base class through BareHardware,
 * whose device operations do nothing and report success. A version selector maps to a stored
 * version and three register lengths. open sets the version and gets a buffer. allocBuffer,
 * freeBuffer, resizeBuffer and reallocBuffer move p_buffer, d_bufferSize and d_savedSize between
 * the held and released states, and close forgets the remembered size. A forced array allocation
 * failure checks the entry it leaves on the error stack, and death tests check the precondition
 * messages.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel/hardware.h"
#include "tests/support/error_stack.h"
#include "tests/support/failing_new.h"
#include "kernel/tarvic7_error.h"

namespace {

// The device operations are not under test here; they do nothing.
class BareHardware : public Hardware {
public:
    // Every override returns true, so no result of the base class's bookkeeping depends on device
    // behaviour.
    bool writePort(uint8_t, int32_t) override { return true; }
    bool setRelays(uint8_t, int32_t) override { return true; }
    bool resetRelays(int32_t) override { return true; }
    bool readDataBuffer(int32_t) override { return true; }
    bool writeRegsB1(uint8_t*, int32_t) override { return true; }
    bool writeRegsB3(uint8_t*, int32_t) override { return true; }
    bool readRegsC4(uint8_t*, int32_t) override { return true; }
    bool writeRegsB2(uint8_t*, int32_t) override { return true; }
    bool readRegC5(uint8_t*, int32_t) override { return true; }
    bool writeRegB4(uint8_t, int32_t) override { return true; }
    bool writeEeprom(const uint8_t*, uint16_t, int32_t, int32_t) override { return true; }
    bool readEeprom(uint8_t*, uint16_t, int32_t) override { return true; }
    bool commandD0(int32_t) override { return true; }
    bool readC6(uint8_t*, int32_t) override { return true; }
    bool readC0(int32_t*, int32_t) override { return true; }
    bool commandB6(int32_t) override { return true; }
    int32_t resetDataPipe() override { return 1; }
    int32_t haltDataPipe() override { return 1; }
};

// Checks the lengths in the order d_regLenA, d_regLenB, d_regLenC, which is the order of the a, b,
// c columns in the version table below.
void expectLengths(const Hardware& hw, int a, int b, int c) {
    EXPECT_EQ(hw.d_regLenA, a);
    EXPECT_EQ(hw.d_regLenB, b);
    EXPECT_EQ(hw.d_regLenC, c);
}

// A new object must hold no version, no buffer and no sizes; each buffer case below starts from
// this state.
TEST(Hardware, NewObjectHoldsNothing) {
    BareHardware hw;
    EXPECT_EQ(hw.d_hwVersion, 0);
    EXPECT_EQ(hw.p_buffer, nullptr);
    EXPECT_EQ(hw.d_bufferSize, 0);
    EXPECT_EQ(hw.d_dataSize, 0);
    EXPECT_EQ(hw.d_savedSize, 0);
    expectLengths(hw, 0, 0, 0);
}

TEST(Hardware, VersionTable) {
    const struct {
        int8_t select;
        int8_t stored;
        int a, b, c;
    } cases[] = {{_HW1, 2, 19, 23, 3}, {_HW2, 2, 19, 23, 3}, {_HW3, 3, 21, 25, 3}};
    for (const auto& c : cases) {
        BareHardware hw;
        hw.setHwVersion(c.select);
        EXPECT_EQ(hw.d_hwVersion, c.stored) << int(c.select);
        expectLengths(hw, c.a, c.b, c.c);
        EXPECT_EQ(hw.p_buffer, nullptr);
    }
}

TEST(Hardware, OpenSelectsVersionAndKeepsABufferOfTheSameSize) {
    BareHardware hw;
    ASSERT_TRUE(hw.open(_HW3, 16));
    EXPECT_EQ(hw.d_hwVersion, 3);
    expectLengths(hw, 21, 25, 3);
    // The sentinel byte written through first shows whether the second open keeps the same block
    // or gets another one.
    uint8_t* first = hw.p_buffer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(hw.d_bufferSize, 16);
    first[0] = 0x5A;
    // A second open with the same size keeps the same block and its contents; only the version and
    // the lengths change, here back to 19, 23, 3.
    ASSERT_TRUE(hw.open(_HW2, 16));
    expectLengths(hw, 19, 23, 3);
    EXPECT_EQ(hw.p_buffer, first);  // no new allocation
    EXPECT_EQ(hw.p_buffer[0], 0x5A);
}

TEST(Hardware, BufferTransitions) {
    {
        BareHardware hw;  // resizeBuffer(0) on a new object: still nothing
        // With nothing held and a size of 0, resizing succeeds without allocating anything.
        EXPECT_TRUE(hw.resizeBuffer(0));
        EXPECT_EQ(hw.p_buffer, nullptr);
    }
    {
        BareHardware hw;  // a zero-byte allocation is real
        // A zero-byte allocation gives a non-null pointer, so only a null p_buffer means no buffer
        // is held; a zero d_bufferSize does not.
        EXPECT_TRUE(hw.allocBuffer(0));
        EXPECT_NE(hw.p_buffer, nullptr);
        EXPECT_EQ(hw.d_bufferSize, 0);
    }
    {
        BareHardware hw;  // resize releases, remembers, allocates
        ASSERT_TRUE(hw.allocBuffer(16));
        ASSERT_TRUE(hw.resizeBuffer(32));
        EXPECT_EQ(hw.d_bufferSize, 32);
        // Resizing from 16 to 32 remembers the old 16 in d_savedSize.
        EXPECT_EQ(hw.d_savedSize, 16);
    }
    {
        BareHardware hw;  // free twice, then realloc: the remembered size
        ASSERT_TRUE(hw.allocBuffer(16));
        hw.freeBuffer();
        EXPECT_EQ(hw.p_buffer, nullptr);
        EXPECT_EQ(hw.d_bufferSize, 0);
        EXPECT_EQ(hw.d_savedSize, 16);
        // A second free with nothing held keeps the remembered 16, so reallocBuffer still restores
        // a 16-byte buffer.
        hw.freeBuffer();
        EXPECT_EQ(hw.d_savedSize, 16);
        ASSERT_TRUE(hw.reallocBuffer());
        EXPECT_NE(hw.p_buffer, nullptr);
        EXPECT_EQ(hw.d_bufferSize, 16);
        EXPECT_EQ(hw.d_savedSize, 16);
    }
    {
        BareHardware hw;  // close forgets sizes, keeps the version
        ASSERT_TRUE(hw.open(_HW3, 8));
        hw.freeBuffer();
        // close sets d_savedSize to 0 but keeps d_hwVersion 3, so a later reallocBuffer makes a
        // zero-byte buffer that is still non-null.
        hw.close();
        EXPECT_EQ(hw.d_savedSize, 0);
        EXPECT_EQ(hw.d_hwVersion, 3);
        ASSERT_TRUE(hw.reallocBuffer());
        EXPECT_NE(hw.p_buffer, nullptr);
        EXPECT_EQ(hw.d_bufferSize, 0);
    }
}

// Freeing the 4-byte buffer first makes d_savedSize 4. The failed resize must keep that size, hold
// no buffer, and push exactly one entry with code 1 naming kernel/hardware.cpp.
TEST(Hardware, FailedAllocationRecordsCodeOneAndHoldsNothing) {
    test::clearErrorStack();
    BareHardware hw;
    ASSERT_TRUE(hw.allocBuffer(4));
    hw.freeBuffer();
    bool resized;
    {
        // The braces limit the forced failure to the resize call, so the checks below allocate
        // normally.
        test::FailingArrayNew failing;
        resized = hw.resizeBuffer(64);
    }
    EXPECT_FALSE(resized);
    EXPECT_EQ(hw.p_buffer, nullptr);
    EXPECT_EQ(hw.d_bufferSize, 0);
    EXPECT_EQ(hw.d_savedSize, 4);
    ASSERT_EQ(g_errorStack.d_stackPointer, 1);
    EXPECT_EQ(g_errorStack.d_entries[0].d_code, 1);
    EXPECT_STREQ(g_errorStack.d_entries[0].d_file, "kernel/hardware.cpp");
    EXPECT_GT(g_errorStack.d_entries[0].d_line, 0);
}

using HardwareDeathTest = ::testing::Test;

// Each broken precondition must die with a message that names the checked expression; the patterns
// built from where also require the source path before it.
TEST(HardwareDeathTest, PreconditionsNameTheirExpressionAndSource) {
    const char* where = "kernel/hardware.cpp";
    // Selectors 0, 4 and -1 must all fail the same range check.
    EXPECT_DEATH({ BareHardware hw; hw.setHwVersion(0); },
                 std::string(where) + ".*hwVersion_ >= _HW1 && hwVersion_ <= _HW3");
    EXPECT_DEATH({ BareHardware hw; hw.setHwVersion(4); },
                 "hwVersion_ >= _HW1 && hwVersion_ <= _HW3");
    EXPECT_DEATH({ BareHardware hw; hw.setHwVersion(-1); },
                 "hwVersion_ >= _HW1 && hwVersion_ <= _HW3");
    // Allocating while a buffer is held must fail on p_buffer == 0, and so must reallocBuffer.
    EXPECT_DEATH({ BareHardware hw; hw.allocBuffer(1); hw.allocBuffer(1); },
                 std::string(where) + ".*p_buffer == 0");
    EXPECT_DEATH({ BareHardware hw; hw.allocBuffer(1); hw.reallocBuffer(); }, "p_buffer == 0");
    // A negative size must fail on its own check when no buffer is held.
    EXPECT_DEATH({ BareHardware hw; hw.allocBuffer(-1); }, "size_ >= 0");
    // In their order: a buffer held fails first, whatever the size.
    EXPECT_DEATH({ BareHardware hw; hw.allocBuffer(1); hw.allocBuffer(-1); }, "p_buffer == 0");
}

}  // namespace
