// The USB/IP bus: oscilloscopes exported by USB/IP servers (such as
// tools/virtual-scope). A scan asks every server for its device list; an
// attached device has a TCP connection of its own, on which each transfer
// is one USBIP_CMD_SUBMIT answered by one USBIP_RET_SUBMIT.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/usbip/protocol.h"
#include "platform/usbip/socket.h"
#include "platform/windrvr/bus.h"

namespace windrvr {

struct UsbipServer {
    std::string host;
    uint16_t port = usbip::DEFAULT_PORT;
    bool operator==(const UsbipServer&) const = default;
};

// "host:port,host:port" ("[v6addr]:port" for IPv6); nullopt with a reason
// for an entry that is not of that form. An empty text is no server.
std::optional<std::vector<UsbipServer>> parseUsbipServers(const std::string& text,
                                                          std::string& error);

// How long a server may take: to accept a connection (one that is not there
// must not hold up a scan), and to answer a device list or an import.
constexpr std::chrono::milliseconds USBIP_CONNECT_TIMEOUT{300};
constexpr std::chrono::milliseconds USBIP_EXCHANGE_TIMEOUT{2000};
// What a transfer's answer may take beyond the transfer's own time limit
// before the connection is taken as lost.
constexpr std::chrono::milliseconds USBIP_ANSWER_MARGIN{250};

class UsbipBus : public Bus {
public:
    // A server that cannot be reached is reported to `notices`, once each
    // time it stops answering.
    explicit UsbipBus(std::vector<UsbipServer> servers, NoticeSink notices = {});
    ~UsbipBus() override;

    std::vector<UsbDeviceEntry> scan(uint16_t vendorId, uint16_t productId) override;
    UsbStatus attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) override;
    void detach(uint32_t id) override;
    UsbStatus reset(uint32_t id) override;
    UsbStatus control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                      uint32_t timeoutMs, size_t& transferred) override;
    UsbStatus bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                       uint32_t timeoutMs, size_t& transferred) override;
    UsbStatus clearHalt(uint32_t id, uint8_t endpoint) override;
    UsbStatus abort(uint32_t id, uint8_t endpoint) override;

private:
    struct Known {
        size_t server;
        std::string busid;
        uint16_t vendorId, productId;
    };
    struct Abandoned {  // a transfer given up on: its late answer is skipped
        bool in;
        uint32_t length;
    };
    struct Attached {
        usbip::Fd fd;
        uint32_t devid = 0;
        uint32_t nextSeqnum = 0;
        bool gone = false;
        std::map<uint32_t, Abandoned> abandoned;  // by seqnum
        std::map<uint32_t, uint32_t> unlinks;     // unlink seqnum -> the submit it cancels
    };

    // The server's devices; nullopt with `reason` when it does not answer
    // as it should.
    std::optional<std::vector<usbip::Device>> listDevices(const UsbipServer& server,
                                                          std::string& reason);
    void unreachable(size_t server, const std::string& reason);
    UsbStatus importDevice(const Known& known, Attached& a);
    UsbStatus submit(Attached& a, uint32_t ep, bool in, const UsbSetup& setup,
                     std::span<uint8_t> data, uint32_t timeoutMs, size_t& transferred);
    Attached* attached(uint32_t id, UsbStatus& status);
    UsbStatus lost(Attached& a);

    std::vector<UsbipServer> d_servers;
    NoticeSink d_notices;
    std::vector<bool> d_unreachable;  // per server: reported, and not answering since
    std::map<uint32_t, Known> d_known;
    std::map<uint32_t, Attached> d_attached;
    uint32_t d_nextId = 1;
};

}  // namespace windrvr
