#include "platform/usbip/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace usbip {

void Fd::reset(int fd) {
    if (d_fd >= 0) ::close(d_fd);
    d_fd = fd;
}

void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

namespace {

int pollTimeout(Clock::time_point deadline) {
    if (deadline == NO_DEADLINE) return -1;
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
            if (Clock::now() >= deadline) return IoResult::timeout;
            continue;
        }
        if (errno != EINTR) return IoResult::error;
    }
}

Fd connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
              std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = host + ": " + ::gai_strerror(rc);
        return Fd();
    }
    const auto deadline = Clock::now() + timeout;
    error = host + ":" + service + ": no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd.get(), POLLOUT, 0};
            rc = ::poll(&p, 1, pollTimeout(deadline));
            if (rc == 0) {
                error = host + ":" + service + ": connect timed out";
                continue;
            }
            int soerr = 0;
            socklen_t len = sizeof soerr;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
            if (rc < 0 || soerr != 0) {
                error = host + ":" + service + ": " + std::strerror(rc < 0 ? errno : soerr);
                continue;
            }
        } else if (rc != 0) {
            error = host + ":" + service + ": " + std::strerror(errno);
            continue;
        }
        int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        setNoDelay(fd.get());
        ::freeaddrinfo(found);
        error.clear();
        return fd;
    }
    ::freeaddrinfo(found);
    return Fd();
}

Fd listenTcp(const std::string& address, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const std::string where = address + ":" + service;
    if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = "cannot listen on " + where + ": " + ::gai_strerror(rc);
        return Fd();
    }
    Fd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    if (!fd) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        ::freeaddrinfo(found);
        return Fd();
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd.get(), 16) != 0) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        ::freeaddrinfo(found);
        return Fd();
    }
    ::freeaddrinfo(found);
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

IoResult sendAll(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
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
        if (n == 0) return IoResult::closed;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (IoResult w = waitReadable(fd, deadline); w != IoResult::ok) return w;
                continue;
            }
            return errno == ECONNRESET ? IoResult::closed : IoResult::error;
        }
        done += size_t(n);
    }
    return IoResult::ok;
}

}  // namespace usbip
