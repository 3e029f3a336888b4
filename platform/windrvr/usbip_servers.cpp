#include "platform/windrvr/usbip_servers.h"

#include <charconv>

namespace windrvr {

std::optional<std::vector<UsbipServer>> parseUsbipServers(const std::string& text,
                                                          std::string& error) {
    std::vector<UsbipServer> servers;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string entry = text.substr(start, comma - start);
        start = comma + 1;
        // surrounding blanks are a typing habit, not part of the address
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (entry.empty()) {
            if (comma == text.size()) break;
            continue;
        }
        // An IPv6 address goes in brackets, so that its colons are not
        // taken for the port's; brackets stand nowhere else.
        const size_t colon = entry.rfind(':');
        std::string host = colon == std::string::npos ? "" : entry.substr(0, colon);
        const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
        if (bracketed) host = host.substr(1, host.size() - 2);
        const bool wellFormed = !host.empty() && host.find_first_of("[]") == std::string::npos &&
                                (bracketed || host.find(':') == std::string::npos);
        unsigned port = 0;
        const char* p = entry.data() + (colon == std::string::npos ? entry.size() : colon + 1);
        const char* end = entry.data() + entry.size();
        auto [stop, ec] = colon == std::string::npos ? std::from_chars_result{p, std::errc::invalid_argument}
                                                      : std::from_chars(p, end, port);
        if (!wellFormed || ec != std::errc() || stop != end || port == 0 || port > 65535) {
            error = "not a host:port: \"" + entry + "\"";
            if (entry.find_first_of("[]") == std::string::npos && host.find(':') != std::string::npos)
                error += " (an IPv6 address goes in brackets: [::1]:3240)";
            return std::nullopt;
        }
        servers.push_back({host, uint16_t(port)});
    }
    return servers;
}

}  // namespace windrvr
