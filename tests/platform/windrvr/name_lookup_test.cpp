// The servers' names: looked up once each, all together within one limit,
// and each name that did not resolve named once. A resolver of the test's
// own stands in for a name service that is slow or has no such names.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/windrvr/bus_usbip.h"
#include "tests/support/usbip_script.h"

namespace {

using windrvr::BusNotice;
using Clock = std::chrono::steady_clock;

// A name service: "scope.test" is this machine, names under .slow answer
// after ten seconds, every other name is not found at once. It counts what
// it is asked, by name.
struct TestNames {
    std::mutex mutex;
    std::map<std::string, int> asked;

    windrvr::Resolver resolver() {
        return [this](const std::string& host, uint16_t, std::string& reason) -> std::vector<std::string> {
            {
                std::lock_guard lock(mutex);
                ++asked[host];
            }
            if (host == "scope.test") return {"127.0.0.1"};
            if (host.ends_with(".slow")) std::this_thread::sleep_for(std::chrono::seconds(10));
            reason = "Name or service not known";
            return {};
        };
    }
};

TEST(NameLookup, ManyNamesThatDoNotResolveCostOneLimitAndAreNamedOnce) {
    test::ScriptServer server;
    server.answerDeviceLists(test::oneScopeList());
    const auto names = std::make_shared<TestNames>();  // outlives the threads given up on
    std::vector<windrvr::UsbipServer> servers;
    for (int i = 0; i < 100; ++i) servers.push_back({"lab-" + std::to_string(i) + ".slow", 3240});
    for (int i = 0; i < 100; ++i) servers.push_back({"gone-" + std::to_string(i) + ".invalid", 3240});
    servers.push_back({"scope.test", server.port()});
    servers.push_back({"scope.test", server.port()});  // the same server again: one lookup
    std::vector<BusNotice> notices;
    windrvr::UsbipBus bus(servers, [&](const BusNotice& n) { notices.push_back(n); },
                          windrvr::USBIP_DEFAULT_IN_FLIGHT,
                          [names](const std::string& h, uint16_t p, std::string& r) {
                              return names->resolver()(h, p, r);  // keeps `names` for the threads
                          });
    for (int scan = 0; scan < 3; ++scan) {
        const auto start = Clock::now();
        const auto found = bus.scan(0x0DA8, 0x0001);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].location, "usbip:scope.test:" + std::to_string(server.port()) + "/1-1");
        // the first scan waits for the slow names once, up to the limit; the
        // later ones not at all
        EXPECT_LT(Clock::now() - start,
                  scan == 0 ? windrvr::NAME_LOOKUP_LIMIT + std::chrono::seconds(2) : std::chrono::seconds(1));
    }
    std::map<std::string, std::string> unresolved;  // where -> why
    size_t repeated = 0;
    for (const BusNotice& n : notices) {
        if (n.kind == BusNotice::duplicateServer) ++repeated;
        if (n.kind != BusNotice::unreachable) continue;
        EXPECT_TRUE(unresolved.emplace(n.where, n.reason).second) << n.where << " named twice";
    }
    EXPECT_EQ(repeated, 1u);
    ASSERT_EQ(unresolved.size(), 200u);
    EXPECT_EQ(unresolved["lab-7.slow:3240"], "the name service did not answer within 3 s");
    EXPECT_EQ(unresolved["gone-7.invalid:3240"], "Name or service not known");
    std::lock_guard lock(names->mutex);
    EXPECT_EQ(names->asked.size(), 201u);
    for (const auto& [name, times] : names->asked) EXPECT_EQ(times, 1) << name;
}

}  // namespace
