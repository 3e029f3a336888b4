// The program on a machine that cannot take the device: usage errors, an
// unknown user, no controller. Nothing is created then, and a closed
// standard descriptor changes nothing of what it says or ends with. (The
// device on a real controller runs in the guest scenarios.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code;
    std::string errors;
};

Outcome run(std::vector<std::string> args, int closed = -1) {
    test::ChildOptions options;
    if (closed >= 0) options.beforeExec = [closed] { ::close(closed); };
    test::ChildProcess p(SCOPE_GADGET, std::move(args), options);
    const int code = p.wait();
    return {code, p.errors()};
}

TEST(ScopeGadgetProgram, UsageErrorsEndWith64AndTheUsage) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--frobnicate"}, {"--udc"}, {"--power-cycle-after", "x"}, {"--user"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 64) << args[0];
        EXPECT_NE(r.errors.find("usage: scope-gadget"), std::string::npos) << args[0];
    }
}

TEST(ScopeGadgetProgram, AnUnknownUserEndsItBeforeAnythingIsOpened) {
    const test::ScratchDir dir;
    const Outcome r = run({"--user", "no-such-user-here", "--eeprom", (dir / "e.bin").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.errors, "scope-gadget: no user no-such-user-here to run as; name one with --user\n");
    EXPECT_FALSE(fs::exists(dir / "e.bin"));
}

// The EEPROM file is made only once a controller was found; with stdin,
// stdout or stderr closed the program still ends with 1.
TEST(ScopeGadgetProgram, WithoutAControllerNoEepromFileIsMade) {
    const test::ScratchDir dir;
    for (const int closed : {-1, 0, 1, 2}) {
        const Outcome r = run({"--udc", "no-such-controller.0", "--eeprom", (dir / "e.bin").string()}, closed);
        EXPECT_EQ(r.code, 1) << closed;
        if (closed != 2) {
            EXPECT_NE(r.errors.find("scope-gadget: no USB device controller"), std::string::npos) << closed;
        }
        EXPECT_FALSE(fs::exists(dir / "e.bin")) << closed;
    }
}

}  // namespace
