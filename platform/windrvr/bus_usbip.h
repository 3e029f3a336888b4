// The USB/IP bus: oscilloscopes exported by USB/IP servers (such as
// tools/virtual-scope). A scan asks each server once for its device list; an
// attached device has a TCP connection of its own, on which each transfer
// is one USBIP_CMD_SUBMIT answered by one USBIP_RET_SUBMIT, matched by its
// sequence number. A queue of control transfers keeps several submits in
// flight: the device still carries them out one after the other, in the
// order sent, but the network's round trip is paid once, not per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/usbip/protocol.h"
#include "platform/usbip/socket.h"
#include "platform/windrvr/bus.h"
#include "platform/windrvr/name_lookup.h"
#include "platform/windrvr/usbip_servers.h"

namespace windrvr {

// How long a server may take: to accept a connection (one that is not there
// must not hold up a scan), and to answer a device list or an import.
constexpr std::chrono::milliseconds USBIP_CONNECT_TIMEOUT{300};
constexpr std::chrono::milliseconds USBIP_EXCHANGE_TIMEOUT{2000};
// What a transfer's answer may take beyond the transfer's own time limit
// before the connection is taken as lost.
constexpr std::chrono::milliseconds USBIP_ANSWER_MARGIN{250};
// How long a server whose device list did not come in time is left alone:
// the scans meanwhile find nothing there at once, instead of each waiting
// out the limit again (the two scans of one open, a poll for a device).
constexpr std::chrono::seconds USBIP_SILENT_PAUSE{5};
// What the standard requests of an attachment (descriptors, configuration)
// and a halt's clearing may take.
constexpr uint32_t USBIP_STANDARD_REQUEST_TIMEOUT_MS = 1000;
// How many requests of a queue are in flight at once by default: enough to
// hide a round trip of 20 ms or more behind a device that takes 1 ms per
// request, and few enough that the last one sent still has most of its own
// 500 ms limit when the device comes to it. 1 sends each after the last
// one's answer.
constexpr unsigned USBIP_DEFAULT_IN_FLIGHT = 32;
constexpr unsigned USBIP_MAX_IN_FLIGHT = 256;

class UsbipBus : public Bus {
public:
    // A server named more than once (the same address and port, however
    // written) is asked once, under the first entry that names it; each
    // repetition is reported to `notices` at the first scan. A server that
    // cannot be reached is reported once each time it stops answering.
    // A queue keeps up to `inFlight` requests in flight (1 to
    // USBIP_MAX_IN_FLIGHT). The servers' names are looked up with
    // `resolver` (empty: the system's), all at the first scan, within
    // NAME_LOOKUP_LIMIT.
    explicit UsbipBus(std::vector<UsbipServer> servers, NoticeSink notices = {},
                      unsigned inFlight = USBIP_DEFAULT_IN_FLIGHT, Resolver resolver = {});
    ~UsbipBus() override;

    UsbStatus attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) override;
    void detach(uint32_t id) override;
    UsbStatus reset(uint32_t id) override;
    UsbStatus control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                      uint32_t timeoutMs, size_t& transferred) override;
    QueueOutcome controlQueue(uint32_t id, std::span<const ControlRequest> requests,
                              const QueueCallbacks& callbacks) override;
    UsbStatus bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                       uint32_t timeoutMs, size_t& transferred) override;
    UsbStatus clearHalt(uint32_t id, uint8_t endpoint) override;
    UsbStatus abort(uint32_t id, uint8_t endpoint) override;

protected:
    std::vector<UsbDeviceEntry> list(const DeviceFilter& filter) override;

private:
    struct Peer {
        UsbipServer server;
        std::vector<std::string> addresses;  // its name's, looked up once; empty: not found
        bool unreachable = false;           // reported, and not answering since
        usbip::Clock::time_point quietUntil{};  // silent: not asked before then
    };
    struct Known {
        size_t server;
        std::string busid;
        uint16_t vendorId, productId;
    };
    // A submit sent and not yet answered.
    struct Pending {
        static constexpr size_t ABANDONED = SIZE_MAX;
        size_t index = ABANDONED;  // in the running call; ABANDONED: given up on, its answer skipped
        uint32_t ep = 0;
        bool in = false;
        uint32_t length = 0;
        std::span<uint8_t> data;  // where an IN answer goes while it is waited for
        usbip::Clock::time_point sentAt{};
        usbip::Clock::time_point waitUntil = usbip::NO_DEADLINE;  // its limit, then the unlink's
        bool late = false;         // its limit has passed
        uint32_t unlinkSeqnum = 0;  // the unlink sent for it, if one was
    };
    struct Attached {
        usbip::Fd fd;
        uint32_t devid = 0;
        uint32_t nextSeqnum = 0;
        bool gone = false;
        std::map<uint32_t, Pending> pending;    // by seqnum
        std::map<uint32_t, uint32_t> unlinks;   // unlink seqnum -> the submit it cancels
    };
    // What one message from the server said of a submit of ours.
    struct Reply {
        enum Kind {
            nothing,    // of one given up on, or an unlink's of one answered
            answered,   // its RET_SUBMIT: `status`, `moved`
            cancelled,  // its unlink: it was not carried out
            completed,  // its unlink: it had completed, and no answer follows
            timeout,    // nothing came in time
            lost,       // the connection is lost (`a.gone`)
        };
        Kind kind = nothing;
        Pending submit;  // the submit it answers, as it stood
        UsbStatus status = UsbStatus::io;
        uint32_t moved = 0;
    };

    // Once, before the first scan: one peer per server, however often named.
    void mergeRepeatedServers();
    // The server's devices; nullopt with `reason` when it does not answer
    // as it should, and `failure` IoResult::timeout when it did not in time.
    std::optional<std::vector<usbip::Device>> listDevices(const Peer& peer, std::string& reason,
                                                          usbip::IoResult& failure);
    // A connection to the first of the peer's addresses that takes one.
    usbip::Fd connect(const Peer& peer, std::string& reason, usbip::IoResult* failure = nullptr);
    void unreachable(size_t server, const std::string& reason);
    // `reason` says what went wrong with the server, when it did.
    UsbStatus importDevice(const Known& known, Attached& a, std::string& reason);
    // One transfer, answered before it returns.
    UsbStatus submit(Attached& a, uint32_t ep, bool in, const UsbSetup& setup,
                     std::span<uint8_t> data, uint32_t timeoutMs, size_t& transferred);
    // Sends a CMD_SUBMIT, waited for as request `index`; its seqnum, or 0
    // with the connection lost.
    uint32_t sendSubmit(Attached& a, uint32_t ep, bool in, const UsbSetup& setup,
                        std::span<uint8_t> data, size_t index);
    // Sends a CMD_UNLINK for a pending submit; false with the connection lost.
    bool sendUnlink(Attached& a, uint32_t seqnum);
    // Reads one message, waiting for it until `until`; the rest of a
    // message that has begun must come by `answerBy` (NO_DEADLINE: within
    // the exchange limit).
    Reply receive(Attached& a, usbip::Clock::time_point until, usbip::Clock::time_point answerBy);
    Attached* attached(uint32_t id, UsbStatus& status);
    UsbStatus lost(Attached& a);

    std::vector<UsbipServer> d_named;  // as the settings name them
    Resolver d_resolver;
    std::vector<Peer> d_peers;         // each server once, from the first scan on
    bool d_merged = false;
    NoticeSink d_notices;
    unsigned d_inFlight;
    std::map<uint32_t, Known> d_known;
    std::map<uint32_t, Attached> d_attached;
    uint32_t d_nextId = 1;
};

}  // namespace windrvr
