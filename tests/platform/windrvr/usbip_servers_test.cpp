// The server list as users type it: names and addresses, with or without a
// port, IPv6 in brackets, and what is refused with the reason shown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windrvr/usbip_servers.h"

namespace {

using windrvr::UsbipServer;

// Every text must be accepted. The expected lists show that an entry without a port gets 3240,
// empty entries between commas are dropped, blanks around an entry are trimmed, and the brackets
// around an IPv6 host are removed.
TEST(UsbipServers, ReadAsTyped) {
    const struct {
        const char* text;
        std::vector<UsbipServer> servers;
    } read[] = {
        {"", {}},
        {" , ,", {}},
        {"127.0.0.1:3240", {{"127.0.0.1", 3240}}},
        {"localhost", {{"localhost", 3240}}},              // the protocol's port
        {"lab-pc.example,10.0.0.5:4000", {{"lab-pc.example", 3240}, {"10.0.0.5", 4000}}},
        {"[::1]", {{"::1", 3240}}},
        {"[::1]:3241", {{"::1", 3241}}},
        {" a:1 ,\tb ", {{"a", 1}, {"b", 3240}}},           // blanks around an entry
        {"a:65535", {{"a", 65535}}},
    };
    // The parser returns an optional list and fills error only when it refuses a text. The ASSERT
    // prints that error and ends the test at the first refusal, so the EXPECT_EQ never
    // dereferences an empty optional.
    for (const auto& r : read) {
        std::string error;
        const auto servers = windrvr::parseUsbipServers(r.text, error);
        ASSERT_TRUE(servers) << r.text << ": " << error;
        EXPECT_EQ(*servers, r.servers) << r.text;
    }
}

// Only the entry at fault is quoted, trimmed: for "a:1, [::1 ,b:2" just "[::1" is named. Ports are
// taken from 1 to 65535, so both 0 and 65536 are refused. An entry with more than one colon and no
// brackets gets the hint about IPv6 brackets.
TEST(UsbipServers, RefusedWithTheEntryNamed) {
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {"a:", "not a host or host:port: \"a:\""},
        {":3240", "not a host or host:port: \":3240\""},
        {"a:0", "not a host or host:port: \"a:0\""},
        {"a:65536", "not a host or host:port: \"a:65536\""},
        {"a:32x", "not a host or host:port: \"a:32x\""},
        {"a:1:2", "not a host or host:port: \"a:1:2\" (an IPv6 address goes in brackets: [::1]:3240)"},
        {"a:1, [::1 ,b:2", "not a host or host:port: \"[::1\""},
        {"[::1]:", "not a host or host:port: \"[::1]:\""},
        {"[::1]3240", "not a host or host:port: \"[::1]3240\""},
        {"[]:3240", "not a host or host:port: \"[]:3240\""},
        {"a]:1", "not a host or host:port: \"a]:1\""},
        {"[::1]]:1", "not a host or host:port: \"[::1]]:1\""},
        {"[[::1]:1", "not a host or host:port: \"[[::1]:1\""},
        {"[a]b:1", "not a host or host:port: \"[a]b:1\""},
        {"::1", "not a host or host:port: \"::1\" (an IPv6 address goes in brackets: [::1]:3240)"},
        {"fe80::1:3240", "not a host or host:port: \"fe80::1:3240\" (an IPv6 address goes in "
                         "brackets: [::1]:3240)"},
    };
    for (const auto& r : refused) {
        std::string error;
        // The optional is tested as a bool, because a refused text yields no list. The error must
        // match the whole message shown to the user.
        EXPECT_FALSE(windrvr::parseUsbipServers(r.text, error)) << r.text;
        EXPECT_EQ(error, r.error) << r.text;
    }
}

}  // namespace
