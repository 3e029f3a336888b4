// Dropping root for good once the gadget is set up: the program then parses
// what the host sends as a user that can do little.
#pragma once

#include <sys/types.h>

#include <string>

namespace gadget {

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// `name` from the system's user database; false with a one-line `error`.
bool findUser(const std::string& name, User& user, std::string& error);

// Takes `user`'s groups, group and user id, as real, effective and saved
// ids, and checks that they took and that root cannot be had back. False
// with a one-line `error`; the caller must not go on then.
bool becomeUser(const User& user, std::string& error);

}  // namespace gadget
