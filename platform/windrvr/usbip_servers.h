// The USB/IP servers a user names: the list's text and what it stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/usbip/protocol.h"

namespace windrvr {

struct UsbipServer {
    std::string host;
    uint16_t port = usbip::DEFAULT_PORT;
    bool operator==(const UsbipServer&) const = default;
};

// "host:port,host" ("[v6addr]:port" or "[v6addr]" for IPv6; without a port,
// the protocol's own, 3240); nullopt with a reason for an entry that is not
// of that form. An empty text is no server.
std::optional<std::vector<UsbipServer>> parseUsbipServers(const std::string& text,
                                                          std::string& error);

}  // namespace windrvr
