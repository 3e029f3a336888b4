// The simulated oscilloscope's EEPROM kept in a file: what the file holds
// after each write, what a file that fails does to the transfer, and the
// lock that keeps two simulations from sharing one file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>

#include "simulator/eeprom_file.h"
#include "tests/support/bytes.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sim_stack.h"

namespace {

using usb::UsbStatus;

UsbStatus writeByte(sim::Scope& scope, uint16_t address, uint8_t value) {
    uint8_t byte = value;
    size_t moved = 0;
    return scope.control(usb::makeSetup(0x40, 0xD1, address, 0, 1), {&byte, 1}, 500, moved);
}

TEST(EepromFile, AShortFileIsCompletedWith0xFFAndEachWriteIsInItBeforeTheAnswer) {
    const test::ScratchDir dir;
    const std::string path = dir.write("eeprom.bin", std::string("\xB2\x01\x02", 3));
    sim::Scope scope;
    std::string error;
    auto file = sim::EepromFile::open(path, scope, error);
    ASSERT_NE(file, nullptr) << error;
    std::vector<uint8_t> expected(sim::EEPROM_SIZE, 0xFF);
    expected[0] = 0xB2;
    expected[1] = 0x01;
    expected[2] = 0x02;
    EXPECT_EQ(test::readFile(path), expected);
    EXPECT_EQ(scope.eeprom()[1], 0x01);

    // The hook sees the file as the device acknowledges the byte.
    ASSERT_EQ(writeByte(scope, 0x1234, 0x5A), UsbStatus::ok);
    expected[0x1234] = 0x5A;
    EXPECT_EQ(test::readFile(path), expected);
}

TEST(EepromFile, AWriteTheFileDoesNotTakeFailsItsTransferAndTheByteStaysAsItWas) {
    const test::ScratchDir dir;
    sim::Scope scope;
    std::string error;
    auto file = sim::EepromFile::open((dir / "eeprom.bin").string(), scope, error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_EQ(writeByte(scope, 0x10, 0x11), UsbStatus::ok);
    // A file that may not grow past a byte: a write at 0x20 is lost.
    std::filesystem::resize_file(dir / "eeprom.bin", 0x20);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 0x20;
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    const UsbStatus lost = writeByte(scope, 0x20, 0x22);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(lost, UsbStatus::io);
    EXPECT_EQ(scope.eeprom()[0x20], 0xFF);
    EXPECT_EQ(scope.eeprom()[0x10], 0x11);
}

TEST(EepromFile, ASecondUserOfTheFileIsRefusedUntilTheFirstLetsGo) {
    const test::ScratchDir dir;
    const std::string path = (dir / "eeprom.bin").string();
    sim::Scope first, second;
    std::string error;
    auto held = sim::EepromFile::open(path, first, error);
    ASSERT_NE(held, nullptr) << error;
    EXPECT_EQ(sim::EepromFile::open(path, second, error), nullptr);
    EXPECT_EQ(error, path + ": in use by another simulated oscilloscope (the file is locked)");
    held.reset();
    EXPECT_NE(sim::EepromFile::open(path, second, error), nullptr) << error;
}

TEST(EepromFile, WhatCannotHoldAnEepromIsRefusedWithItsReason) {
    const test::ScratchDir dir;
    sim::Scope scope;
    std::string error;
    EXPECT_EQ(sim::EepromFile::open(dir.path().string(), scope, error), nullptr);
    EXPECT_EQ(error, dir.path().string() + ": Is a directory");
    EXPECT_EQ(sim::EepromFile::open("/dev/null", scope, error), nullptr);
    EXPECT_EQ(error, "/dev/null: not a regular file");
    EXPECT_EQ(sim::EepromFile::open((dir / "no/such/dir").string(), scope, error), nullptr);
    EXPECT_EQ(error, (dir / "no/such/dir").string() + ": No such file or directory");
}

}  // namespace
