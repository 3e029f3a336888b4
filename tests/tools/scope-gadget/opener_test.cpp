// The helper that keeps root to open gadgetfs's files for the program: it
// opens the folder's own files and nothing else, and holds none of the
// program's descriptors (one of the controller's would keep the device on
// the bus after the program let it go).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tools/scope-gadget/opener.h"

namespace {

namespace fs = std::filesystem;

TEST(FileOpener, OpensTheFoldersOwnFilesReadWriteAndNothingElse) {
    const test::ScratchDir dir;
    dir.write("dummy_udc", "");
    dir.write("outside", "");
    fs::create_directories(dir / "folder");
    const test::ScratchDir gadgetfs;
    gadgetfs.write("ep2in-bulk", "");
    fs::create_directory(gadgetfs / "sub");
    fs::create_symlink(dir / "outside", gadgetfs / "link");
    std::string error;
    auto opener = gadget::FileOpener::start(gadgetfs.path().string(), error);
    ASSERT_NE(opener, nullptr) << error;

    int e = -1;
    posix::Fd fd = opener->open("ep2in-bulk", e);
    ASSERT_TRUE(fd) << std::strerror(e);
    EXPECT_EQ(::write(fd.get(), "x", 1), 1);
    EXPECT_EQ(fs::file_size(gadgetfs / "ep2in-bulk"), 1u);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    const struct {
        const char* name;
        int error;
    } refused[] = {{"../outside", EINVAL}, {"sub/x", EINVAL}, {".", EINVAL}, {"..", EINVAL}, {"", EINVAL},
                   {"link", ELOOP},        {"absent", ENOENT}, {"sub", EISDIR}};
    for (const auto& r : refused) {
        e = 0;
        EXPECT_FALSE(opener->open(r.name, e)) << r.name;
        EXPECT_EQ(e, r.error) << r.name << ": " << std::strerror(e);
    }
    EXPECT_FALSE(opener->open(std::string(300, 'a'), e));
    EXPECT_EQ(e, ENAMETOOLONG);
    // Still serving after what it refused.
    EXPECT_TRUE(opener->open("ep2in-bulk", e));
}

TEST(FileOpener, TheHelperHoldsNoneOfTheProgramsDescriptors) {
    const test::ScratchDir gadgetfs;
    posix::Fd held(::open(gadgetfs.write("dummy_udc", "").c_str(), O_RDWR));  // as the controller's file
    ASSERT_TRUE(held);
    std::string error;
    auto opener = gadget::FileOpener::start(gadgetfs.path().string(), error);
    ASSERT_NE(opener, nullptr) << error;
    // Its channel and folder; 0 to 2 are /dev/null.
    std::vector<std::string> fds;
    const std::string proc = "/proc/" + std::to_string(opener->pid()) + "/fd";
    for (int i = 0; i < 100 && fds.size() != 5; ++i) {
        fds.clear();
        for (const auto& entry : fs::directory_iterator(proc)) fds.push_back(entry.path().filename());
        if (fds.size() != 5) usleep(10'000);  // still closing what it was born with
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(fs::path(proc) / fd), "/dev/null") << fd;
    EXPECT_EQ(fs::read_symlink(fs::path(proc) / "4"), gadgetfs.path());
    // It ends with its owner.
    const pid_t pid = opener->pid();
    opener.reset();
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
