// The sleep lock as logind sees it: the call it gets, the lock held for the
// object's life, and an update that goes on without one where it cannot be
// had.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <gtest/gtest.h>

#include "platform/logind/inhibitor.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_logind.h"
#include "tests/support/scratch_dir.h"

namespace {

// The lock is taken by constructing an Inhibitor while a FakeLogind is serving. The fake's call
// log and held-lock count are checked at each stage, including after the scope ends.
TEST(Inhibitor, HoldsTheUpdatesLockUntilItGoes) {
    test::FakeLogind logind;
    {
        logind::Inhibitor lock;
        // whyNot() is streamed on failure, so a refused or missing lock shows its reason in the
        // test output.
        ASSERT_TRUE(lock.held()) << lock.whyNot();
        EXPECT_EQ(lock.whyNot(), "");
        // Exactly one Inhibit call is expected for each Inhibitor; a second request would make the
        // size check fail.
        const std::vector<test::InhibitCall> calls = logind.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, "sleep:shutdown:idle");
        EXPECT_EQ(calls[0].who, "romwrite");
        EXPECT_EQ(calls[0].why, "updating the oscilloscope's firmware");
        EXPECT_EQ(calls[0].mode, "block");
        // The count is waited for rather than read once, so it may reach 1 after the call has
        // returned.
        EXPECT_TRUE(logind.waitForLocksHeld(1));

        // Moving must hand over the held lock without releasing or retaking it: the source then
        // reports not held, and logind still counts one.
        logind::Inhibitor moved = std::move(lock);  // still the one lock
        EXPECT_FALSE(lock.held());
        EXPECT_TRUE(moved.held());
        EXPECT_EQ(logind.locksHeld(), 1);
    }
    // Leaving the scope destroys both Inhibitors; only the moved-to one held the lock, and the
    // count must settle at zero.
    EXPECT_TRUE(logind.waitForLocksHeld(0)) << logind.locksHeld() << " still held";
}

// Where no lock can be had: the caller goes on, and hears why.
struct Without {
    // what names the case in the test's name. setUp prepares the scratch dir and environment and
    // returns the fake, or null where none should exist. says is the exact whyNot() text.
    const char* what;
    std::function<std::unique_ptr<test::FakeLogind>(const test::ScratchDir&)> setUp;
    const char* says;
};

class InhibitorWithout : public ::testing::TestWithParam<Without> {};

TEST_P(InhibitorWithout, HoldsNoLockAndSaysWhy) {
    // The bus address is saved first because one case overwrites it in setUp, and later tests need
    // it back.
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = previous ? previous : "";
    test::ScratchDir dir;
    const std::unique_ptr<test::FakeLogind> logind = GetParam().setUp(dir);
    // Counting open descriptors before and after the Inhibitor's life checks that a failed attempt
    // leaves nothing open.
    const size_t descriptors = test::openDescriptors(::getpid());
    {
        logind::Inhibitor lock;
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.whyNot(), GetParam().says);
    }
    EXPECT_EQ(test::openDescriptors(::getpid()), descriptors);
    // Only the case without a fake sets the variable itself, so only then is it restored or
    // removed here.
    if (!logind) {
        if (previous) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
        else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InhibitorWithout,
    ::testing::Values(
        Without{"no_system_bus",
                [](const test::ScratchDir& dir) {
                    // The address names a socket path in the scratch dir that nothing creates, so
                    // connecting fails with the no-such-file error the expected text carries.
                    const std::string none = "unix:path=" + (dir / "no-bus").string();
                    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", none.c_str(), 1);
                    return std::unique_ptr<test::FakeLogind>();
                },
                "no system bus: No such file or directory"},
        Without{"no_logind",
                [](const test::ScratchDir&) {
                    // A fake that does not serve leaves a bus with no logind on it.
                    return std::make_unique<test::FakeLogind>(test::FakeLogind::Options{.serve = false, .refuse = {}});
                },
                "logind is not running"},
        Without{"refused",
                [](const test::ScratchDir&) {
                    // The fake answers with an AccessDenied error, which the lock reports as
                    // Permission denied.
                    return std::make_unique<test::FakeLogind>(test::FakeLogind::Options{.serve = true,
                        .refuse = "org.freedesktop.DBus.Error.AccessDenied"});
                },
                "refused by logind: Permission denied"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
