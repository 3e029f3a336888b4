/*
 * Runs a forked helper that keeps the starting privileges and opens files inside one folder on
 * request, so that the program can still open gadgetfs's files after it becomes another user.
 * start opens the folder, makes a SOCK_SEQPACKET pair and forks; the child strips itself down to
 * the channel and the folder, then loops in serve. Each request is one message holding a bare
 * name. Each answer is one message with a 32-bit errno code and, on success, the descriptor
 * attached through SCM_RIGHTS. Requests are answered one at a time, in order. The destructor
 * closes the channel, which makes the helper exit, and then reaps it.
 */
#include "tools/scope-gadget/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace gadget {
namespace {

constexpr size_t NAME_MAX_BYTES = 255;

// One answer: the errno value (0: the descriptor comes with it).
bool sendAnswer(int channel, int error, int fd) {
    int32_t code = error;
    iovec part{&code, sizeof code};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The control buffer is attached only when there is a descriptor, so a failure answer carries
    // just the code.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // With MSG_NOSIGNAL, a closed peer gives an error here and no SIGPIPE; serve then exits.
    while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0)
        if (errno != EINTR) return false;
    return true;
}

// `name` holds `length` bytes and a NUL after them. No allocation here: the
// helper is a fork of the program.
int openInFolder(int folder, const struct stat& folderStatus, const char* name, size_t length, int& fd) {
    fd = -1;
    // Rejects empty names, "." and "..", any slash, and an embedded NUL, so openat can only reach
    // an entry directly in the folder. For example, "ep1\0x" with length 5 has strlen 3 and gives
    // EINVAL.
    if (length == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::memchr(name, '/', length) != nullptr || std::strlen(name) != length)
        return EINVAL;
    const int opened = ::openat(folder, name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) return errno;
    struct stat status {};
    // Only a regular file on the folder's own filesystem is accepted; anything else is closed and
    // answered with EACCES.
    if (::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_dev != folderStatus.st_dev) {
        ::close(opened);
        return EACCES;
    }
    fd = opened;
    return 0;
}

[[noreturn]] void serve(int channel, int folder) {
    struct stat folderStatus {};
    if (::fstat(folder, &folderStatus) != 0) ::_exit(1);
    char name[NAME_MAX_BYTES + 1];
    for (;;) {
        // Reading at most NAME_MAX_BYTES leaves room for the NUL written at name[n].
        const ssize_t n = ::recv(channel, name, NAME_MAX_BYTES, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);  // the program has ended (it sends no empty name)
        name[n] = '\0';
        int fd = -1;
        const int error = openInFolder(folder, folderStatus, name, size_t(n), fd);
        const bool sent = sendAnswer(channel, error, fd);
        // The helper closes its own copy once the answer has been sent.
        if (fd >= 0) ::close(fd);
        if (!sent) ::_exit(0);
    }
}

// In the helper: nothing of the program's but the channel and the folder,
// and no signal but the one that ends it with its parent.
[[noreturn]] void becomeHelper(pid_t parent, int channel, int folder) {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
    // The getppid check catches a parent that ended before PR_SET_PDEATHSIG took effect.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        if (null >= 0 && null != fd) ::dup2(null, fd);
    // The channel and the folder to 3 and 4, everything else closed.
    int moved = ::fcntl(channel, F_DUPFD_CLOEXEC, 10);
    int movedFolder = ::fcntl(folder, F_DUPFD_CLOEXEC, 10);
    if (moved < 0 || movedFolder < 0 || ::dup2(moved, 3) != 3 || ::dup2(movedFolder, 4) != 4) ::_exit(1);
    ::close_range(5, UINT_MAX, 0);
    serve(3, 4);
}

}  // namespace

std::unique_ptr<FileOpener> FileOpener::start(const std::string& folder, std::string& error) {
    posix::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        error = "cannot open " + folder + ": " + std::strerror(errno);
        return nullptr;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("cannot make a channel for the opener of gadgetfs files: ") + std::strerror(errno);
        return nullptr;
    }
    // On return, the parent closes `theirs` and `dir`; once the helper is gone, recvmsg sees the
    // end of the channel.
    posix::Fd mine(ends[0]), theirs(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("cannot start the opener of gadgetfs files: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) becomeHelper(parent, theirs.get(), dir.get());
    return std::unique_ptr<FileOpener>(new FileOpener(pid, std::move(mine)));
}

FileOpener::~FileOpener() {
    // With the channel closed, recv in the helper returns 0 and it exits; waitpid then reaps it.
    d_channel.reset();
    while (::waitpid(d_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

posix::Fd FileOpener::open(const std::string& name, int& error) {
    // An empty message would read as the end of the channel.
    if (name.empty() || name.size() > NAME_MAX_BYTES) {
        error = name.empty() ? EINVAL : ENAMETOOLONG;
        return posix::Fd();
    }
    while (::send(d_channel.get(), name.data(), name.size(), MSG_NOSIGNAL) < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return posix::Fd();
    }
    int32_t code = 0;
    iovec part{&code, sizeof code};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(d_channel.get(), &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    int fd = -1;
    // Any descriptor that arrives goes into `opened` before the checks, so it is closed on every
    // failure path.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    posix::Fd opened(fd);
    // A message of 0 bytes means the helper has exited; this is reported as EPIPE.
    if (n != ssize_t(sizeof code)) {
        error = n < 0 ? errno : EPIPE;  // the helper is gone
        return posix::Fd();
    }
    if (code != 0 || !opened) {
        // A code of 0 that comes without a descriptor is reported as EPROTO.
        error = code != 0 ? code : EPROTO;
        return posix::Fd();
    }
    return opened;
}

}  // namespace gadget
