/*
 * Runs a program in a forked child with its stdout and stderr on pipes and stdin on /dev/null,
 * then lets a test read its output, signal it and reap it, caching the exit status so that wait,
 * waitFor, signal and the destructor agree on whether it has ended. Free functions read a running
 * process's memory, CPU time and descriptor count from /proc.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace test {

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args,
                           ChildOptions options) {
    int out[2], err[2];
    // Pipes are close-on-exec so the originals vanish at exec; the dup2 copies onto 0, 1 and 2 do
    // not carry that flag and stay open in the program.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    d_pid = ::fork();
    if (d_pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // Environment changes are made in the child after the fork, so the test's own environment
        // is never altered; unsets come first, then settings.
        for (const std::string& name : options.unset) ::unsetenv(name.c_str());
        for (const std::string& setting : options.env) {
            const size_t eq = setting.find('=');
            ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
        }
        if (options.beforeExec) options.beforeExec();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    d_out.reset(out[0]);
    d_err.reset(err[0]);
}

ChildProcess::~ChildProcess() {
    if (d_pid > 0 && !d_status) {
        ::kill(d_pid, SIGKILL);
        wait();
    }
}

std::string ChildProcess::readLine() {
    std::string s;
    char c;
    while (::read(d_out.get(), &c, 1) == 1 && c != '\n') s += c;
    return s;
}

void ChildProcess::signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent after
    // that.
    if (!d_status) ::kill(d_pid, sig);
}

namespace {
// A normal exit gives its code; death by signal gives the signal negated, e.g. SIGKILL gives -9.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }
}  // namespace

int ChildProcess::wait() {
    if (!d_status) {
        int status = 0;
        // Retries only when a signal interrupts the wait.
        while (::waitpid(d_pid, &status, 0) < 0 && errno == EINTR) {
        }
        d_status = decode(status);
    }
    return *d_status;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!d_status) {
        int status = 0;
        // Polls without blocking every 2 ms until the child is reaped or the limit passes; a
        // status already cached is returned at once.
        if (::waitpid(d_pid, &status, WNOHANG) == d_pid) {
            d_status = decode(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return d_status;
}

namespace {
std::string readAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
}
}  // namespace

std::string ChildProcess::output() { return readAll(d_out.get()); }
std::string ChildProcess::errors() { return readAll(d_err.get()); }

uint16_t listeningPort(ChildProcess& server) {
    const std::string line = server.readLine();
    const size_t colon = line.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
}

long procStatusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // the fields after the command name, which ends with the last ')'
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    // Fields 14 and 15 are user and system time in clock ticks; 230 plus 20 ticks at 100 per
    // second gives 2500 ms.
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace test
