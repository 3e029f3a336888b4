// Becoming the user of --user for good: the ids all take, and root cannot be
// had back. (Run as root; a child process does it.)
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "tools/scope-gadget/privileges.h"

namespace {

TEST(Privileges, AnUnknownUserIsNamed) {
    gadget::User user;
    std::string error;
    EXPECT_FALSE(gadget::findUser("no-such-user-here", user, error));
    EXPECT_EQ(error, "no user no-such-user-here to run as; name one with --user");
}

TEST(Privileges, RootBecomesTheUserForGood) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    gadget::User nobody;
    std::string error;
    ASSERT_TRUE(gadget::findUser("nobody", nobody, error)) << error;
    const pid_t child = ::fork();
    if (child == 0) {
        // 10: the drop failed; 11: some id is still root's; 12: root came back.
        if (!gadget::becomeUser(nobody, error)) ::_exit(10);
        uid_t r, e, s;
        gid_t gr, ge, gs;
        ::getresuid(&r, &e, &s);
        ::getresgid(&gr, &ge, &gs);
        gid_t groups[64];
        const int n = ::getgroups(64, groups);
        for (int i = 0; i < n; ++i)
            if (groups[i] == 0) ::_exit(11);
        if (r != nobody.uid || e != nobody.uid || s != nobody.uid || gr != nobody.gid || ge != nobody.gid ||
            gs != nobody.gid)
            ::_exit(11);
        if (::setuid(0) == 0 || ::setgid(0) == 0) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
