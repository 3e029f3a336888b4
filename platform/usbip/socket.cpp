/*
 * Opens and uses the TCP sockets of USB/IP: resolving a host, connecting to each of its addresses
 * in turn under one shared deadline, listening, and moving whole byte spans with send and recv.
 * Reads can be bounded by a deadline through poll; writes take none. Failures come back as an
 * IoResult, and the functions that open sockets also fill a reason string from errno or the
 * resolver.
 */
#include "platform/usbip/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace usbip {

bool setNoDelay(int fd) {
    int one = 1;
    // Turns off Nagle's algorithm so that a small header goes out at once instead of waiting to be
    // coalesced.
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

const char* ioResultText(IoResult result) {
    switch (result) {
    case IoResult::ok: return "done";
    case IoResult::closed: return "connection closed by the peer";
    case IoResult::timeout: return "no answer in time";
    case IoResult::error: return "connection broken";
    }
    return "connection broken";
}

std::string errnoText(int error) {
    // With the second-letter check, "Connection refused" becomes "connection refused" while "I/O
    // error" keeps its capital.
    std::string text = std::strerror(error);
    // strerror capitalises; inside a sentence the reason starts small
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

namespace {

int pollTimeout(Clock::time_point deadline) {
    if (deadline == NO_DEADLINE) return -1;
    // duration_cast truncates, so 2.7 ms left becomes 2 and the +1 makes it 3; time already past
    // gives 0, a poll that only checks.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // round up so that a wait never ends just before its deadline
    return left.count() < 0 ? 0 : int(left.count()) + 1;
}

}  // namespace

IoResult waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, pollTimeout(deadline));
        if (n > 0) return IoResult::ok;  // readable, or hung up: the read says which
        if (n == 0) {
            // A zero from poll is checked against the clock and, with time left, polled again.
            if (Clock::now() >= deadline) return IoResult::timeout;
            continue;
        }
        if (errno != EINTR) return IoResult::error;
    }
}

namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using Addresses = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// The host's addresses, or null with `reason`.
Addresses resolve(const std::string& host, uint16_t port, int flags, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // EAI_SYSTEM means the cause is in errno; other codes have their own gai_strerror text.
        reason = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
        return nullptr;
    }
    return Addresses(found);
}

// Connects one address within the deadline; the socket stays non-blocking.
Fd connectOne(const addrinfo& a, Clock::time_point deadline, std::string& reason,
              IoResult& failure) {
    // Set to error first so that each early return reports error unless it names a timeout.
    failure = IoResult::error;
    // Non-blocking so that connect returns at once and the poll below enforces the deadline.
    Fd fd(::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
    if (!fd) {
        reason = errnoText(errno);
        return Fd();
    }
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        reason = errnoText(errno);
        return Fd();
    }
    for (;;) {
        pollfd p{fd.get(), POLLOUT, 0};
        const int rc = ::poll(&p, 1, pollTimeout(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            reason = errnoText(errno);
            return Fd();
        }
        if (rc == 0) {
            reason = "connection timed out";
            failure = IoResult::timeout;
            return Fd();
        }
        // Writable only means the attempt ended, not that it succeeded; SO_ERROR below tells
        // which.
        break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
        reason = errnoText(soerr);
        if (soerr == ETIMEDOUT) failure = IoResult::timeout;
        return Fd();
    }
    return fd;
}

}  // namespace

Fd connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
              std::string& reason, IoResult* failure) {
    IoResult ignored = IoResult::error;
    IoResult& why = failure != nullptr ? *failure : ignored;
    why = IoResult::error;
    const Addresses found = resolve(host, port, 0, reason);
    if (!found) return Fd();
    // One deadline for all addresses: with a 3000 ms timeout, a first address that hangs for 2500
    // ms leaves 500 ms for the next, not a fresh 3000.
    const auto deadline = Clock::now() + timeout;
    reason = "no address";
    for (addrinfo* a = found.get(); a; a = a->ai_next) {
        Fd fd = connectOne(*a, deadline, reason, why);
        if (!fd) continue;
        // The connected socket goes back to blocking; readExact bounds a wait only when given a
        // deadline.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            !setNoDelay(fd.get())) {
            reason = errnoText(errno);
            continue;
        }
        // A success after failed addresses must not report the last one's timeout.
        why = IoResult::error;
        reason.clear();
        return fd;
    }
    return Fd();
}

std::vector<std::string> tcpAddresses(const std::string& host, uint16_t port, std::string& reason) {
    // A failed resolve leaves found null, so the list comes back empty with reason set.
    const Addresses found = resolve(host, port, 0, reason);
    std::vector<std::string> out;
    for (addrinfo* a = found.get(); a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        if (a->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        } else if (a->ai_family == AF_INET6) {
            const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
            // An IPv4-mapped IPv6 address is shown in dotted IPv4 form from its last 4 bytes.
            if (IN6_IS_ADDR_V4MAPPED(&v6))
                ::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
            else if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    return out;
}

Fd listenTcp(const std::string& address, uint16_t port, std::string& error) {
    const std::string where = address + ":" + std::to_string(port);
    std::string reason;
    // AI_PASSIVE asks for addresses fit to bind; only the first one returned is listened on.
    const Addresses found = resolve(address, port, AI_PASSIVE, reason);
    if (!found) {
        error = "cannot listen on " + where + ": " + reason;
        return Fd();
    }
    Fd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    int one = 1;
    // A burst of clients must not find the queue full: the system's largest
    // backlog (SOMAXCONN is capped by net.core.somaxconn).
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        // errno comes from whichever of socket, setsockopt, bind or listen failed first.
        error = "cannot listen on " + where + ": " + errnoText(errno);
        return Fd();
    }
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // 0 means the port could not be read; after binding port 0, this gives the port the system
    // chose.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

IoResult sendAll(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE here rather than a SIGPIPE that would end
        // the process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // a send time limit (SO_SNDTIMEO) ran out: the peer takes nothing
            if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::timeout;
            return errno == EPIPE || errno == ECONNRESET ? IoResult::closed : IoResult::error;
        }
        done += size_t(n);
    }
    return IoResult::ok;
}

IoResult readExact(int fd, std::span<uint8_t> data, Clock::time_point deadline) {
    size_t done = 0;
    while (done < data.size()) {
        // What has arrived already is taken without a poll first.
        const int flags = deadline != NO_DEADLINE ? MSG_DONTWAIT : 0;
        ssize_t n = ::recv(fd, data.data() + done, data.size() - done, flags);
        // 0 is an orderly close, reported as closed even when part of the span was already filled.
        if (n == 0) return IoResult::closed;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // waitReadable returns ok on data or hang-up, and the next recv tells which; a
                // timeout or error ends the read.
                if (IoResult w = waitReadable(fd, deadline); w != IoResult::ok) return w;
                continue;
            }
            // A reset by the peer counts as closed, like an orderly end.
            return errno == ECONNRESET ? IoResult::closed : IoResult::error;
        }
        done += size_t(n);
    }
    return IoResult::ok;
}

}  // namespace usbip
