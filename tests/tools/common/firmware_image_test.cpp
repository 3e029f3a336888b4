// Loading an image file: each check with its message, in order, the 0xFF
// fill, and no file left open whichever way the load ends.
#include "tools/common/firmware_image.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/no_free_descriptors.h"
#include "tests/support/scratch_dir.h"

namespace {

// Fixture that gives each test its own scratch directory; d_files numbers the files, so every call
// to file() makes a new name (f0.iic, f1.iic, ...) and no case reuses the file of an earlier one.
class ImageFiles : public ::testing::Test {
protected:
    // A file of `size` bytes counting up from `first`.
    std::string file(size_t size, uint8_t first = IMAGE_FIRST_BYTE) {
        std::vector<uint8_t> bytes(size);
        // The uint8_t cast makes the count wrap at 256, so byte i holds first + i modulo 256;
        // ShortImageIsFilledWithFFUpToTheBuffersEnd checks the 4000 bytes against exactly this
        // pattern.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
        const std::filesystem::path path = d_dir / ("f" + std::to_string(d_files++) + ".iic");
        // The unnamed stream is destroyed at the end of this statement, which closes the file, so
        // it is complete on disk before its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return path;
    }

    test::ScratchDir d_dir;
    int d_files = 0;
};

struct CheckCase {
    const char* what;
    size_t size;  // 0 with missing: no file
    uint8_t first;
    bool missing;
    ImageCheck expected;
    const char* text;
};

TEST_F(ImageFiles, EachCheckInItsOrderWithItsMessage) {
    // The "3999, wrong first byte" case shows the order of the checks: the size is tested before
    // the first byte, so a file wrong in both is reported as sizeStrange and never as corrupt.
    const CheckCase cases[] = {
        {"missing", 0, 0xB2, true, ImageCheck::noSuchFile, "No such a file"},
        {"empty", 0, 0xB2, false, ImageCheck::sizeStrange, "File Size Strange?"},
        {"3999", 3999, 0xB2, false, ImageCheck::sizeStrange, "File Size Strange?"},
        {"3999, wrong first byte: size first", 3999, 0x00, false, ImageCheck::sizeStrange,
         "File Size Strange?"},
        {"4000, wrong first byte", 4000, 0xC2, false, ImageCheck::corrupt, "File Corruption"},
        {"4000", 4000, 0xB2, false, ImageCheck::ok, nullptr},
        {"8192", 8192, 0xB2, false, ImageCheck::ok, nullptr},
        {"8193: past the buffer", 8193, 0xB2, false, ImageCheck::sizeStrange, "File Size Strange?"},
        {"1 MiB", 1 << 20, 0xB2, false, ImageCheck::sizeStrange, "File Size Strange?"},
    };
    // Counted once, before any load; after every case, refused or accepted, the process must hold
    // exactly this many open descriptors.
    const size_t descriptors = test::openDescriptors(::getpid());
    for (const CheckCase& c : cases) {
        // A missing case names a file that is never created in the scratch directory; every other
        // case writes a fresh file of its own.
        const std::string name = c.missing ? (d_dir / "missing.iic").string() : file(c.size, c.first);
        FirmwareImage image;
        const ImageCheck check = loadFirmwareImage(name.c_str(), image);
        EXPECT_EQ(check, c.expected) << c.what;
        if (c.text) {
            EXPECT_STREQ(imageCheckText(check), c.text) << c.what;
        }
        // The buffer is set only when the check is ok; every refusal leaves it null.
        EXPECT_EQ(image.buffer != nullptr, check == ImageCheck::ok) << c.what;
        EXPECT_EQ(test::openDescriptors(::getpid()), descriptors) << c.what << ": file left open";
    }
}

TEST_F(ImageFiles, ADirectoryIsNoFile) {
    FirmwareImage image;
    // A directory is reported as noSuchFile, not as unreadable or as a size problem.
    EXPECT_EQ(loadFirmwareImage(d_dir.path().c_str(), image), ImageCheck::noSuchFile);
}

TEST_F(ImageFiles, UnopenableFileIsUnreadable) {
    const std::string name = file(4000);
    FirmwareImage image;
    ImageCheck check;
    {
        test::NoFreeDescriptors noneLeft;  // no descriptor to open it with
        // Only the load runs while no descriptor can be had; the checks below run after the scope
        // has given them back.
        check = loadFirmwareImage(name.c_str(), image);
    }
    EXPECT_EQ(check, ImageCheck::unreadable);
    EXPECT_STREQ(imageCheckText(check), "Unable to read a file");
}

TEST_F(ImageFiles, FewerBytesThanTheFileSystemSaysIsADifferentSize) {
    // Attribute files claim a page and give a line.
    const char* name = "/sys/kernel/mm/transparent_hugepage/enabled";
    // The test needs a kernel attribute file that reports a full page as its size but yields a
    // single line when read; without one it is skipped, not failed.
    if (!std::filesystem::exists(name)) GTEST_SKIP() << name << " not on this machine";
    FirmwareImage image;
    const ImageCheck check = loadFirmwareImage(name, image);
    EXPECT_EQ(check, ImageCheck::sizeMismatch);
    EXPECT_STREQ(imageCheckText(check), "Different file size when reading");
}

TEST_F(ImageFiles, ShortImageIsFilledWithFFUpToTheBuffersEnd) {
    FirmwareImage image;
    ASSERT_EQ(loadFirmwareImage(file(4000).c_str(), image), ImageCheck::ok);
    // bytesRead is the file's length, 4000, not the buffer's size.
    EXPECT_EQ(image.bytesRead, 4000);
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(image.buffer[i], static_cast<uint8_t>(0xB2 + i)) << i;
    // Every byte from the end of the file up to IMAGE_BUFFER_SIZE is 0xFF.
    for (int i = 4000; i < IMAGE_BUFFER_SIZE; ++i) ASSERT_EQ(image.buffer[i], 0xFF) << i;
}

TEST_F(ImageFiles, QueryFileSizeGivesTheStatusSize) {
    int32_t size = -1;
    EXPECT_TRUE(queryFileSize(file(4321).c_str(), size));
    EXPECT_EQ(size, 4321);
    size = -1;
    // A failed query returns false and leaves size as it was, still -1.
    EXPECT_FALSE(queryFileSize((d_dir / "missing").c_str(), size));
    EXPECT_EQ(size, -1);
}

}  // namespace
