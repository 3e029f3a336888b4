// TCP plumbing shared by the USB/IP server and client: connect with a time
// limit, whole-buffer sends and reads with a deadline.
// Every socket gets TCP_NODELAY: each transfer is one small request and
// one small answer, which Nagle's algorithm would hold back.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/posix/fd.h"

namespace usbip {

using posix::Fd;

using Clock = std::chrono::steady_clock;

// No deadline: wait for as long as it takes.
constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

enum class IoResult { ok, closed, timeout, error };

// For people: "closed by the peer", "no answer in time", ...
const char* ioResultText(IoResult result);
// The system's reason for errno, as it reads inside a sentence:
// "connection refused".
std::string errnoText(int error);

// False when the option could not be set.
bool setNoDelay(int fd);

// host may be a name or a numeric address; `reason` gets the system's
// reason when no connection could be made ("connection refused"), and
// `failure`, if given, IoResult::timeout when the time ran out.
Fd connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
              std::string& reason, IoResult* failure = nullptr);
// The numeric addresses a TCP connection to host may go to ("127.0.0.1",
// "::1"; an IPv4 address mapped into IPv6 as IPv4), in the order tried;
// empty with `reason` when the host names none.
std::vector<std::string> tcpAddresses(const std::string& host, uint16_t port, std::string& reason);
// Binds and listens with the system's largest backlog; `address` may be a
// name ("localhost") or a numeric address; port 0 takes a free port (see
// localPort). `error` gets a one-line reason.
Fd listenTcp(const std::string& address, uint16_t port, std::string& error);
uint16_t localPort(int fd);

// timeout: the socket's send time limit ran out with the peer taking nothing.
IoResult sendAll(int fd, std::span<const uint8_t> data);
// Fills all of data, or says why not. A peer that closes half-way is closed.
IoResult readExact(int fd, std::span<uint8_t> data, Clock::time_point deadline = NO_DEADLINE);
// Waits until fd is readable: ok, timeout or error.
IoResult waitReadable(int fd, Clock::time_point deadline);

}  // namespace usbip
