// The road suite over USB/IP: the scopes are served by the virtual-scope
// server in this process, on a free loopback port.
#include <memory>

#include "platform/windrvr/bus_usbip.h"
#include "tests/platform/road_suite.h"
#include "tools/virtual-scope/server.h"

namespace {

// The road together with the server it talks to; the server goes first.
class ServedUsbipBus : public windrvr::UsbipBus {
public:
    ServedUsbipBus(std::vector<std::shared_ptr<sim::Scope>> scopes,
                   std::unique_ptr<vscope::Server> server)
        : UsbipBus({{"127.0.0.1", server->port()}}),
          d_scopes(std::move(scopes)),
          d_server(std::move(server)) {}
    ~ServedUsbipBus() override { d_server->stop(); }

private:
    std::vector<std::shared_ptr<sim::Scope>> d_scopes;
    std::unique_ptr<vscope::Server> d_server;
};

std::shared_ptr<windrvr::Bus> serve(std::vector<std::shared_ptr<sim::Scope>> scopes) {
    std::vector<sim::Scope*> exported;
    for (auto& s : scopes) exported.push_back(s.get());
    vscope::ServerOptions options;
    options.port = 0;
    auto server = std::make_unique<vscope::Server>(exported, options);
    std::string error;
    if (!server->start(error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return std::make_shared<ServedUsbipBus>(std::move(scopes), std::move(server));
}

}  // namespace

namespace test {
INSTANTIATE_TEST_SUITE_P(Usbip, RoadTest, ::testing::Values(RoadFactory{"Usbip", serve}), roadName);
}  // namespace test
