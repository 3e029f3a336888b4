// Two programs on one EEPROM file: the second is refused with a clear
// message while the first goes on to a verified update, for the simulated
// oscilloscope of ROMWRITE_SIMULATE and for virtual-scope --eeprom alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "tests/faults/programs.h"
#include "tests/support/scratch_dir.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// True once `pid` holds a flock on the file.
bool holdsLock(pid_t pid, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string inode = ":" + std::to_string(st.st_ino);
    while (std::getline(locks, line)) {
        std::istringstream f(line);
        std::string id, kind, mode, access, owner, where;
        f >> id >> kind >> mode >> access >> owner >> where;
        if (kind == "FLOCK" && owner == std::to_string(pid) && where.size() > inode.size() &&
            where.compare(where.size() - inode.size(), inode.size(), inode) == 0)
            return true;
    }
    return false;
}

TEST(SharedEepromFile, ASecondRomwriteCliIsRefusedAndTheFirstVerifies) {
    test::ScratchDir dir;
    const SampleImage image((dir / "fw.iic").string());
    const std::string eeprom = (dir / "eeprom.bin").string();
    const std::string simulate = "ROMWRITE_SIMULATE=" + eeprom;

    test::ChildProcess first(ROMWRITE_CLI, {image.path}, only({simulate}));
    // Held still once it has the file, before it has written a byte.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!holdsLock(first.pid(), eeprom) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    first.signal(SIGSTOP);
    ASSERT_TRUE(holdsLock(first.pid(), eeprom));

    const Outcome second = romwriteCli({image.path}, {simulate});
    // (a simulated oscilloscope's file that cannot be used ends the program,
    // as a setting that cannot be read does)
    EXPECT_EQ(second.code, 64) << second.err;
    EXPECT_NE(second.err.find(eeprom + ": in use by another simulated oscilloscope (the file is locked)"),
              std::string::npos)
        << second.err;

    first.signal(SIGCONT);
    const std::string out = first.output();
    EXPECT_EQ(first.wait(), 0) << first.errors();
    EXPECT_NE(out.find("Verified"), std::string::npos) << out;
    const Bytes now = readFile(eeprom);
    EXPECT_TRUE(std::equal(image.written.begin(), image.written.end(), now.begin()));
}

TEST(SharedEepromFile, ASecondVirtualScopeIsRefusedAndTheFirstServes) {
    test::ScratchDir dir;
    const SampleImage image((dir / "fw.iic").string());
    const std::string eeprom = (dir / "eeprom.bin").string();
    VirtualScope first({"--eeprom", eeprom, "--latency-us", "0"});

    test::ChildProcess second(VIRTUAL_SCOPE, {"--port", "0", "--eeprom", eeprom});
    EXPECT_EQ(second.waitFor(10s), std::optional<int>(1));
    EXPECT_NE(second.errors().find(eeprom + ": in use by another simulated oscilloscope (the file is locked)"),
              std::string::npos);

    const Outcome run = romwriteCli({image.path}, {first.usbip()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("Verified"), std::string::npos) << run.out;
    EXPECT_EQ(first.stop(), 0);
    const Bytes now = readFile(eeprom);
    EXPECT_TRUE(std::equal(image.written.begin(), image.written.end(), now.begin()));
}

}  // namespace
}  // namespace faults
