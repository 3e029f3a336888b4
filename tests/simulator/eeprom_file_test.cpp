// The simulated oscilloscope's EEPROM kept in a file: which files it takes,
// what the file holds after each write, what a file that fails does to the
// transfer, and the lock that keeps two simulations from sharing one file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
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

// A file of these programs (8192 bytes) is loaded as it is; a new one,
// absent or empty, becomes an erased EEPROM; each write is in the file as
// the device acknowledges it.
TEST(EepromFile, AnEepromFileIsLoadedAndANewOneErasedAndEachWriteIsInItBeforeTheAnswer) {
    const test::ScratchDir dir;
    std::string kept(sim::EEPROM_SIZE, '\x5A');
    kept[1] = '\x01';
    for (const std::string name : {"kept.bin", "empty.bin", "absent.bin"}) {
        const std::string path = name == "kept.bin"    ? dir.write(name, kept)
                                 : name == "empty.bin" ? dir.write(name, "")
                                                       : (dir / name).string();
        sim::Scope scope;
        std::string error;
        auto file = sim::EepromFile::open(path, scope, error);
        ASSERT_NE(file, nullptr) << name << ": " << error;
        std::vector<uint8_t> expected(sim::EEPROM_SIZE, 0xFF);
        if (name == "kept.bin") expected.assign(kept.begin(), kept.end());
        EXPECT_EQ(test::readFile(path), expected) << name;
        EXPECT_EQ(scope.eeprom()[1], expected[1]) << name;

        ASSERT_EQ(writeByte(scope, 0x1234, 0xA5), UsbStatus::ok);
        expected[0x1234] = 0xA5;
        EXPECT_EQ(test::readFile(path), expected) << name;
    }
}

// Whatever else the name leads to is refused with a reason, and left as it
// is: a text file is not padded, a link planted in a shared folder is not
// followed.
TEST(EepromFile, AnythingButAnEepromFileIsRefusedAndLeftAsItIs) {
    const test::ScratchDir dir;
    const std::string notes = dir.write("notes.txt", "a few lines of notes\n");
    const std::string big = dir.write("big.bin", std::string(sim::EEPROM_SIZE + 1, '\0'));
    const std::string target = dir.write("target.bin", std::string(sim::EEPROM_SIZE, '\x11'));
    std::filesystem::create_symlink(target, dir / "link.bin");
    std::filesystem::create_symlink(dir / "nowhere.bin", dir / "dangling.bin");
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {notes, notes + ": 21 bytes, not an EEPROM file (such a file holds 8192 bytes, or none when new); left as it is"},
        {big, big + ": 8193 bytes, not an EEPROM file (such a file holds 8192 bytes, or none when new); left as it is"},
        {(dir / "link.bin").string(), (dir / "link.bin").string() + ": a symbolic link; name the EEPROM file itself"},
        {(dir / "dangling.bin").string(), (dir / "dangling.bin").string() + ": a symbolic link; name the EEPROM file itself"},
        {dir.path().string(), dir.path().string() + ": not a regular file"},
        {"/dev/null", "/dev/null: not a regular file"},
        {(dir / "no/such/dir").string(), (dir / "no/such/dir").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        sim::Scope scope;
        std::string error;
        EXPECT_EQ(sim::EepromFile::open(c.path, scope, error), nullptr) << c.path;
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(test::readFile(notes), test::Bytes(std::begin("a few lines of notes\n"), std::end("a few lines of notes\n") - 1));
    EXPECT_EQ(std::filesystem::file_size(big), sim::EEPROM_SIZE + 1);
    EXPECT_EQ(test::readFile(target), test::Bytes(sim::EEPROM_SIZE, 0x11));
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.bin"));
}

// A file system that takes no data (full, or a file size limit): the new
// file is not left behind empty, and the error says why.
TEST(EepromFile, ANewFileThatCannotBeFilledIsRemoved) {
    const test::ScratchDir dir;
    const std::string path = (dir / "eeprom.bin").string();
    sim::Scope scope;
    std::string error;
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &none);
    auto file = sim::EepromFile::open(path, scope, error);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(error, path + ": cannot be filled to 8192 bytes: File too large");
    EXPECT_FALSE(std::filesystem::exists(path));
    // An empty file that was there already stays.
    dir.write("empty.bin", "");
    setrlimit(RLIMIT_FSIZE, &none);
    signal(SIGXFSZ, SIG_IGN);
    file = sim::EepromFile::open((dir / "empty.bin").string(), scope, error);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(file, nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.bin"));
}

TEST(EepromFile, AWriteTheFileDoesNotTakeFailsItsTransferAndTheByteStaysAsItWas) {
    const test::ScratchDir dir;
    sim::Scope scope;
    std::string error;
    std::vector<std::string> reports;
    auto file = sim::EepromFile::open((dir / "eeprom.bin").string(), scope, error,
                                      [&reports](const std::string& line) { reports.push_back(line); });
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
    const UsbStatus lostAgain = writeByte(scope, 0x21, 0x23);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(lost, UsbStatus::io);
    EXPECT_EQ(lostAgain, UsbStatus::io);
    EXPECT_EQ(scope.eeprom()[0x20], 0xFF);
    EXPECT_EQ(scope.eeprom()[0x10], 0x11);
    EXPECT_EQ(reports, std::vector<std::string>{
                           "the EEPROM file " + (dir / "eeprom.bin").string() +
                           " did not take the write at address 0x0020 (File too large): that transfer "
                           "failed, as each one will that the file refuses (said once)"});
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

}  // namespace
