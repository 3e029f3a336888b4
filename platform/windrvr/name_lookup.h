// The USB/IP servers' names looked up all at once, within one limit: a list
// of names that do not resolve (or whose name service is slow) costs that
// limit once, not the system's time-out once per name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/windrvr/usbip_servers.h"

namespace windrvr {

// The numeric addresses a TCP connection to host:port may go to, in the
// order to try them; empty with `reason` when there are none. It may block.
using Resolver = std::function<std::vector<std::string>(const std::string& host, uint16_t port,
                                                        std::string& reason)>;

// The system's name service (getaddrinfo).
Resolver systemResolver();

// How long the lookups of all the names together may take.
constexpr std::chrono::seconds NAME_LOOKUP_LIMIT{3};

struct NameLookup {
    std::vector<std::string> addresses;  // empty: `reason` says why
    std::string reason;
};

// One lookup per distinct name, each on a thread of its own, all within
// `limit`; a name whose lookup has not ended by then is given up on (its
// thread ends on its own). The answers are in the order of `servers`.
std::vector<NameLookup> lookUpAll(const std::vector<UsbipServer>& servers, std::chrono::milliseconds limit,
                                  const Resolver& resolver);

}  // namespace windrvr
