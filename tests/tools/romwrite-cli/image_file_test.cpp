// Any name a user may give, through both programs' image function: the
// window's (the update's checks and texts) and the command line's (the same,
// saying what a name that is no file is). Nothing may hang, read without
// end, or take a huge file for a small one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/as_unprivileged.h"
#include "tests/support/scratch_dir.h"
#include "tools/romwrite-cli/image_file.h"
#include "tools/common/firmware_image.h"

namespace {

// Every byte is 0x5A except the first, 0xB2; the 4000-byte copies are the ones whose bytesRead the
// command-line test expects to be exactly 4000.
std::string image(size_t size) {
    std::string bytes(size, '\x5A');
    bytes[0] = '\xB2';
    return bytes;
}

// One name run through both image functions; a null window or cli text means that function must
// accept the name.
struct Name {
    const char* what;
    // Makes the name in the folder (or gives a system one).
    std::function<std::string(const test::ScratchDir&)> make;
    const char* window;  // the window's message; null: accepted
    const char* cli;     // the command line's refusal; null: accepted
    // Handed to test::AsUnprivileged while the name is loaded; set only for the mode-0 file, which
    // a privileged run could still read.
    bool unprivileged = false;
};

// Each entry is created inside a fresh scratch folder by make, except the two /dev names, which
// exist on the system already.
const Name NAMES[] = {
    {"a directory", [](const test::ScratchDir& d) { return d.path().string(); }, "No such a file",
     "is a directory, not an image file"},
    {"a named pipe",
     [](const test::ScratchDir& d) {
         // A FIFO with no writer: opening it to read would block, which a check of the file type
         // before reading avoids.
         const std::string fifo = (d / "pipe.iic").string();
         ::mkfifo(fifo.c_str(), 0644);
         return fifo;
     },
     "No such a file", "is a named pipe, not an image file"},
    {"/dev/zero", [](const test::ScratchDir&) { return std::string("/dev/zero"); }, "No such a file",
     "is a character device, not an image file"},
    {"/dev/null", [](const test::ScratchDir&) { return std::string("/dev/null"); }, "No such a file",
     "is a character device, not an image file"},
    {"a dangling link",
     [](const test::ScratchDir& d) {
         // The link points at gone.iic, which is never created, so the link exists but leads
         // nowhere.
         std::filesystem::create_symlink(d / "gone.iic", d / "link.iic");
         return (d / "link.iic").string();
     },
     "No such a file", "No such a file (a symbolic link to nothing)"},
    {"a missing file", [](const test::ScratchDir& d) { return (d / "missing.iic").string(); },
     "No such a file", "No such a file"},
    {"an unreadable file",
     [](const test::ScratchDir& d) {
         // The folder is opened to 0755 so that an unprivileged user can reach the file, and chmod
         // 0 then denies that user the read.
         std::filesystem::permissions(d.path(), std::filesystem::perms(0755));
         const std::string file = d.write("secret.iic", image(4000));
         ::chmod(file.c_str(), 0);
         return file;
     },
     "Unable to read a file", "Unable to read a file (Permission denied)", true},
    {"a name with spaces", [](const test::ScratchDir& d) { return d.write("new fw v2.iic", image(4000)); },
     nullptr, nullptr},
    {"a name with a newline", [](const test::ScratchDir& d) { return d.write("fw\nv2.iic", image(4000)); },
     nullptr, nullptr},
    {"a name that is not UTF-8", [](const test::ScratchDir& d) { return d.write("fw\xff\xfe.iic", image(4000)); },
     nullptr, nullptr},
    {"a sparse file of 4 GiB + 5000 bytes",
     [](const test::ScratchDir& d) {
         const std::string file = d.write("huge.iic", image(5000));
         // Extends the file without writing data, to 4294967296 + 5000 = 4294972296 bytes; cut to
         // 32 bits that size reads 5000, inside the 4000-to-8192 range, so a truncated size would
         // wrongly pass.
         std::filesystem::resize_file(file, (uint64_t{1} << 32) + 5000);
         return file;
     },
     "File Size Strange?", "File Size Strange? (4294972296 bytes; an image has 4000 to 8192)"},
};

class AnyName : public ::testing::TestWithParam<Name> {};

TEST_P(AnyName, TheWindowsImageFunction) {
    const test::ScratchDir dir;
    const std::string name = GetParam().make(dir);
    // The name is made before privileges change, so making it runs with the test's own rights.
    test::AsUnprivileged user(GetParam().unprivileged);
    FirmwareImage loaded;
    const ImageCheck check = loadFirmwareImage(name.c_str(), loaded);
    // Taken in both branches: on an accepted name it becomes the failure message.
    const char* text = imageCheckText(check);
    if (GetParam().window == nullptr) {
        EXPECT_EQ(check, ImageCheck::ok) << text;
    } else {
        EXPECT_STREQ(text, GetParam().window);
    }
}

TEST_P(AnyName, TheCommandLinesImageFunction) {
    const test::ScratchDir dir;
    const std::string name = GetParam().make(dir);
    test::AsUnprivileged user(GetParam().unprivileged);
    const cli::ImageFile file = cli::readImageFile(name);
    // An accepted name must leave the refusal empty.
    EXPECT_EQ(file.refusal, GetParam().cli ? GetParam().cli : "");
    // 8193 is one byte past the largest image of 8192 bytes, enough to show that a file is too
    // long without reading /dev/zero or the sparse file to its end.
    EXPECT_LE(file.head.size(), 8193u) << "never more read than one byte past the buffer";
    if (GetParam().cli == nullptr) {
        // Matches image(4000), which every accepted name is written with.
        EXPECT_EQ(file.image.bytesRead, 4000);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, AnyName, ::testing::ValuesIn(NAMES),
                         [](const auto& info) {
                             // gtest allows only letters, digits and '_' in test names, so
                             // "/dev/zero" becomes "_dev_zero" and " + " becomes "___"; the cast
                             // keeps isalnum away from negative char values.
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Products 0x0001 and 0x0011 of vendor 0x0DA8 are findable; the text is empty when the current id
// equals the header's, and a note otherwise. A null text leaves the text of a case that is not
// findable unchecked.
TEST(HeaderVerdict, OnlyTheTwoProductsOfTheVendorAreFoundAgain) {
    const struct {
        uint16_t vendor, product, current;
        bool findable;
        const char* text;
    } cases[] = {
        {0x0DA8, 0x0001, 0x0001, true, ""},
        {0x0DA8, 0x0011, 0x0011, true, ""},
        {0x0DA8, 0x0011, 0x0001, true,
         "Note: after its next power-up the oscilloscope answers as 0da8:0011 (it is 0da8:0001 now); "
         "romwrite finds it as either."},
        {0x0DA8, 0x0002, 0x0001, false, nullptr},
        {0x0DA9, 0x0001, 0x0001, false, nullptr},
        {0xFFFF, 0xFFFF, 0x0001, false, nullptr},
    };
    for (const auto& c : cases) {
        cli::ImageInfo info;
        info.hasIds = true;
        info.vendorId = c.vendor;
        info.productId = c.product;
        const cli::HeaderVerdict v = cli::headerVerdict(info, c.current);
        EXPECT_EQ(v.findable, c.findable) << std::hex << c.vendor << ":" << c.product;
        if (c.text) {
            EXPECT_EQ(v.text, c.text);
        }
    }
}

}  // namespace
