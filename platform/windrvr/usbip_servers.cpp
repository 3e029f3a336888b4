/*
 * Splits a comma-separated list into servers, one entry at a time: blanks around an entry are
 * trimmed, empty entries are passed over, and each entry is cut into a host and an optional port,
 * with an IPv6 host in brackets. The first entry that is not well formed ends the parse with
 * nullopt and a message in `error`. An empty text gives an empty list. For example, " a ,
 * [::1]:5000,," yields a on the default port, then ::1 on 5000.
 */
#include "platform/windrvr/usbip_servers.h"

#include <algorithm>
#include <charconv>

namespace windrvr {

using usbip::DEFAULT_PORT;

std::optional<std::vector<UsbipServer>> parseUsbipServers(const std::string& text,
                                                          std::string& error) {
    std::vector<UsbipServer> servers;
    size_t start = 0;
    // An empty text skips the loop. Otherwise the last entry, having no comma, ends it by moving
    // `start` past the end.
    while (start <= text.size() && !text.empty()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string entry = text.substr(start, comma - start);
        start = comma + 1;
        // surrounding blanks are a typing habit, not part of the address
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (entry.empty()) {
            // An empty last entry, as after a trailing comma, ends the list; an empty entry in the
            // middle is passed over.
            if (comma == text.size()) break;
            continue;
        }
        // An IPv6 address goes in brackets, so that its colons are not
        // taken for the port's; brackets stand nowhere else. Without a
        // port, the protocol's own.
        std::string host = entry, portText;
        bool hasPort = false;
        size_t hostEnd = entry.size();
        if (entry.front() == '[') {
            const size_t close = entry.find(']');
            host = close == std::string::npos ? "" : entry.substr(1, close - 1);
            hostEnd = close == std::string::npos ? entry.size() : close + 1;
            hasPort = hostEnd < entry.size();
        } else {
            hostEnd = std::min(entry.find(':'), entry.size());
            host = entry.substr(0, hostEnd);
            hasPort = hostEnd < entry.size();
        }
        if (hasPort) portText = entry.substr(hostEnd + 1);
        // "::1" leaves an empty host, and "[::1]x" has no colon after the bracket, so both are
        // refused.
        bool wellFormed = !host.empty() && host.find_first_of("[]") == std::string::npos &&
                          (entry.front() == '[' || host.find(':') == std::string::npos) &&
                          (!hasPort || (entry[hostEnd] == ':' && !portText.empty()));
        unsigned port = DEFAULT_PORT;
        if (wellFormed && hasPort) {
            const char* end = portText.data() + portText.size();
            auto [stop, ec] = std::from_chars(portText.data(), end, port);
            // from_chars refuses a sign, trailing text and values too large for unsigned; "0" and
            // "70000" fail the range check.
            wellFormed = ec == std::errc() && stop == end && port != 0 && port <= 65535;
        }
        if (!wellFormed) {
            error = "not a host or host:port: \"" + entry + "\"";
            if (entry.find_first_of("[]") == std::string::npos &&
                std::count(entry.begin(), entry.end(), ':') > 1)
                error += " (an IPv6 address goes in brackets: [::1]:3240)";
            return std::nullopt;
        }
        servers.push_back({host, uint16_t(port)});
    }
    return servers;
}

}  // namespace windrvr
