// A system bus of the test's own (a private dbus-daemon) with a small
// stand-in for systemd-logind's Inhibit call on it. While the object lives,
// DBUS_SYSTEM_BUS_ADDRESS names that bus, so that libsystemd (and a program
// started from the test) reach it instead of the machine's.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace test {

struct InhibitCall {
    std::string what, who, why, mode;
};

class FakeLogind {
public:
    struct Options {
        bool serve = true;   // false: the bus has no logind on it
        std::string refuse;  // set: every Inhibit is answered with this D-Bus error
    };
    explicit FakeLogind(Options options);
    FakeLogind() : FakeLogind(Options{}) {}
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    const std::string& address() const;
    std::vector<InhibitCall> calls() const;
    // Locks handed out whose holder has not closed its end yet.
    int locksHeld() const;
    // Until that many are, for a few seconds at most; false if they are not.
    bool waitForLocksHeld(int count) const;

private:
    struct State;
    std::unique_ptr<State> d;
};

}  // namespace test
