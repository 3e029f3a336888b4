// Runs as an unprivileged user (nobody) for its lifetime when the test runs
// as root, who opens any file whatever its mode; otherwise does nothing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace test {

class AsUnprivileged {
public:
    explicit AsUnprivileged(bool drop = true) {
        if (drop && ::geteuid() == 0) d_dropped = ::seteuid(65534) == 0;
    }
    ~AsUnprivileged() {
        if (d_dropped) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }
    AsUnprivileged(const AsUnprivileged&) = delete;
    AsUnprivileged& operator=(const AsUnprivileged&) = delete;

private:
    bool d_dropped = false;
};

}  // namespace test
