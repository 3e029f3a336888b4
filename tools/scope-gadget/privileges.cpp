/*
 * Looks up a user by name in the system's user database and switches the process to that user's
 * supplementary groups, group id and user id. findUser fills the User that becomeUser then takes.
 * The groups and group id are set before the user id, because once the user id is no longer root
 * the group changes would be refused. All six ids are then read back, and regaining root is tried,
 * so the drop is known to have held.
 */
#include "tools/scope-gadget/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace gadget {

bool findUser(const std::string& name, User& user, std::string& error) {
    // An entry whose strings do not fit this buffer makes getpwnam_r fail with ERANGE, which is
    // reported here as no such user.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A name that is simply absent gives rc 0 with found null, so a reason in brackets is added
    // only when the lookup itself failed.
    if (found == nullptr) {
        error = "no user " + name + (rc != 0 ? std::string(" (") + std::strerror(rc) + ")" : "") +
                " to run as; name one with --user";
        return false;
    }
    user = {name, found->pw_uid, found->pw_gid};
    return true;
}

bool becomeUser(const User& user, std::string& error) {
    auto failed = [&](const char* step) {
        error = "cannot become user " + user.name + " (" + step + ": " + std::strerror(errno) + ")";
        return false;
    };
    if (::initgroups(user.name.c_str(), user.gid) != 0) return failed("groups");
    if (::setresgid(user.gid, user.gid, user.gid) != 0) return failed("group id");
    if (::setresuid(user.uid, user.uid, user.uid) != 0) return failed("user id");
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0)
        return failed("checking the ids");
    if (ruid != user.uid || euid != user.uid || suid != user.uid || rgid != user.gid ||
        egid != user.gid || sgid != user.gid) {
        errno = EPERM;
        return failed("the ids did not take");
    }
    // Skipped when the target is root itself, since getting uid 0 back is then expected.
    if (user.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
        errno = EPERM;
        return failed("root could be had back");
    }
    return true;
}

}  // namespace gadget
