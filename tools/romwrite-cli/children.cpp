/*
 * ChildProcess spawns a program with standard input from /dev/null, and its stdout and stderr
 * going into close-on-exec pipes whose read ends it keeps. read() takes what is on one pipe, hands
 * on each whole line and keeps the unfinished rest per pipe. It closes the pipe on end of file, so
 * talking() turns false once both pipes have ended. readChildren polls the open pipes of several
 * children once and sends each line with its origin. The caller goes on reading until talking() is
 * false and then calls wait() to reap the child.
 */
#include "tools/romwrite-cli/children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace cli {
namespace {

// A line longer than this from a child is no line of ours: it is dropped.
constexpr size_t LINE_LIMIT = 64 * 1024;

// A pipe, both ends closed on exec; false with errno set.
bool pipeOf(posix::Fd& readEnd, posix::Fd& writeEnd) {
    int fds[2];
    // With O_CLOEXEC, a child spawned later does not inherit another child's write ends; the dup2
    // onto 1 and 2 gives this child its own.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

}  // namespace

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, std::string& why) {
    posix::Fd out, outWrite, err, errWrite;
    if (!pipeOf(out, outWrite) || !pipeOf(err, errWrite)) {
        why = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into `all`, which must outlive the posix_spawn call.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number rather than setting errno.
    const int rc = ::posix_spawn(&d_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        why = std::strerror(rc);
        d_pid = -1;
        return false;
    }
    d_out = std::move(out);
    d_err = std::move(err);
    return true;
}

void ChildProcess::signal(int sig) const {
    if (d_pid > 0) ::kill(d_pid, sig);
}

ChildProcess::End ChildProcess::wait() {
    End end;
    if (d_pid <= 0) return end;
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(d_pid, &status, 0) < 0 && errno == EINTR) {
    }
    d_pid = -1;
    end.killed = !WIFEXITED(status);
    // A child killed by SIGKILL (9) gives code 137 and killed true.
    end.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return end;
}

void ChildProcess::read(bool events, const std::function<void(const std::string&)>& line) {
    posix::Fd& fd = events ? d_out : d_err;
    std::string& pending = events ? d_outLine : d_errLine;
    char buffer[4096];
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    // End of file or an error closes this pipe; the other one may still be open.
    if (n <= 0) {
        fd.reset();
        return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string text = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        line(text);
    }
    // Only an unfinished part longer than LINE_LIMIT is discarded; whole lines were already handed
    // on above.
    if (pending.size() > LINE_LIMIT) pending.clear();
}

std::vector<std::pair<int, bool>> ChildProcess::pipes() const {
    std::vector<std::pair<int, bool>> open;
    if (d_out) open.emplace_back(d_out.get(), true);
    if (d_err) open.emplace_back(d_err.get(), false);
    return open;
}

void readChildren(std::span<ChildProcess* const> children, int timeoutMs,
                  const std::function<void(ChildProcess&, bool events, const std::string&)>& line) {
    std::vector<pollfd> fds;
    std::vector<std::pair<ChildProcess*, bool>> owners;  // (child, events pipe)
    for (ChildProcess* c : children)
        for (const auto& [fd, events] : c->pipes()) {
            fds.push_back({fd, POLLIN, 0});
            owners.emplace_back(c, events);
        }
    // On a timeout or poll error nothing is read.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    for (size_t k = 0; k < fds.size(); ++k) {
        // Each ready pipe is read once per call. At end of file poll reports it ready, so read
        // sees 0 and closes it.
        if (fds[k].revents == 0) continue;
        auto [child, events] = owners[k];
        child->read(events, [&](const std::string& text) { line(*child, events, text); });
    }
}

}  // namespace cli
