// A program run by a test as a child process: its arguments and
// environment, stdout and stderr on pipes, signals, its exit. And what the
// kernel tells of a running process (memory, CPU time, open descriptors).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/usbip/socket.h"

namespace test {

struct ChildOptions {
    std::vector<std::string> env;    // "NAME=value", over the test's own environment
    std::vector<std::string> unset;  // names taken out of it
    // Runs in the child just before the program starts (limits, user).
    std::function<void()> beforeExec;
};

class ChildProcess {
public:
    ChildProcess(const std::string& program, std::vector<std::string> args, ChildOptions options = {});
    // A child still running is killed (SIGKILL) and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return d_pid; }
    // One line of its stdout, without the newline ("" at the end).
    std::string readLine();
    void signal(int sig);
    // The exit code, or -signal.
    int wait();
    // Same, or nullopt while it still runs after `limit`.
    std::optional<int> waitFor(std::chrono::milliseconds limit);
    // All of stdout or stderr to the end: call once it has ended (or is about to).
    std::string output();
    std::string errors();

private:
    pid_t d_pid = -1;
    std::optional<int> d_status;
    usbip::Fd d_out, d_err;
};

// The port a server names at the end of the first line it prints once it
// listens ("... on 127.0.0.1:PORT", as virtual-scope does); 0 without one.
uint16_t listeningPort(ChildProcess& server);

// From /proc/PID/status, in kB: "VmRSS", "VmHWM", ...; -1 when unknown.
long procStatusKb(pid_t pid, const std::string& field);
// User plus system CPU time so far.
std::chrono::milliseconds cpuTime(pid_t pid);
// Descriptors open in the process.
size_t openDescriptors(pid_t pid);

}  // namespace test
