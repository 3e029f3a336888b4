#include "platform/windrvr/bus_usbip.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

namespace windrvr {

using namespace usbip;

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

namespace {

// A URB's status as the bus reports it: 0 or a negated Linux errno. Compared
// as received: a hostile value such as INT32_MIN cannot be negated.
UsbStatus urbStatus(int32_t status) {
    if (status == 0) return UsbStatus::ok;
    if (status == -ERR_EPIPE) return UsbStatus::stall;
    if (status == -ERR_ETIMEDOUT) return UsbStatus::timeout;
    if (status == -ERR_EINVAL) return UsbStatus::invalid;
    if (status == -ERR_ENODEV || status == -ERR_ESHUTDOWN) return UsbStatus::gone;
    return UsbStatus::io;
}

std::string where(const UsbipServer& server) {
    const bool v6 = server.host.find(':') != std::string::npos;
    return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

}  // namespace

UsbipBus::UsbipBus(std::vector<UsbipServer> servers, NoticeSink notices)
    : d_named(std::move(servers)), d_notices(std::move(notices)) {}

UsbipBus::~UsbipBus() = default;

// Resolved once: a server that moves to another address while the
// program runs keeps its first answer here. A name that does not resolve
// is only the same as itself, and is reported when a scan asks it.
void UsbipBus::mergeRepeatedServers() {
    if (d_merged) return;
    d_merged = true;
    std::vector<std::vector<std::string>> addresses;  // of each peer
    for (const UsbipServer& server : d_named) {
        std::string ignored;
        std::vector<std::string> mine;
        if (d_named.size() > 1) mine = tcpAddresses(server.host, server.port, ignored);
        size_t same = 0;
        for (; same < d_peers.size(); ++same) {
            const UsbipServer& other = d_peers[same].server;
            const auto& theirs = addresses[same];
            if (other == server ||
                (other.port == server.port &&
                 std::find_first_of(theirs.begin(), theirs.end(), mine.begin(), mine.end()) != theirs.end()))
                break;
        }
        if (same < d_peers.size()) {
            if (d_notices)
                d_notices({BusNotice::duplicateServer, where(server), 0, 0, UsbStatus::io,
                           where(d_peers[same].server)});
            continue;
        }
        d_peers.push_back({server});
        addresses.push_back(std::move(mine));
    }
}

std::optional<std::vector<Device>> UsbipBus::listDevices(const UsbipServer& server,
                                                         std::string& reason, IoResult& failure) {
    Fd fd = connectTcp(server.host, server.port, USBIP_CONNECT_TIMEOUT, reason, &failure);
    if (!fd) return std::nullopt;
    const auto deadline = Clock::now() + USBIP_EXCHANGE_TIMEOUT;
    auto broken = [&](IoResult r) {
        reason = ioResultText(r);
        failure = r;
        return std::nullopt;
    };
    failure = IoResult::error;
    if (IoResult r = sendAll(fd.get(), encodeDevlistRequest()); r != IoResult::ok) return broken(r);

    std::array<uint8_t, devlist::SIZE> head{};
    if (IoResult r = readExact(fd.get(), head, deadline); r != IoResult::ok) return broken(r);
    const OpHeader op = decodeOpHeader(std::span<const uint8_t, op::SIZE>(head.data(), op::SIZE));
    const uint32_t count = loadBe32(head, devlist::COUNT);
    const std::string garbled = "its answer is not a USB/IP device list";
    if (op.version != VERSION || op.code != OP_REP_DEVLIST || op.status != ST_OK ||
        count > MAX_LISTED_DEVICES) {
        reason = garbled;
        return std::nullopt;
    }

    std::vector<Device> devices;
    for (uint32_t i = 0; i < count; ++i) {
        std::array<uint8_t, device::SIZE> raw{};
        if (IoResult r = readExact(fd.get(), raw, deadline); r != IoResult::ok) return broken(r);
        std::optional<Device> d = decodeDevice(raw);
        if (!d) {
            reason = garbled;
            return std::nullopt;
        }
        for (unsigned k = 0; k < d->numInterfaces; ++k) {
            std::array<uint8_t, interface::SIZE> rawInterface{};
            if (IoResult r = readExact(fd.get(), rawInterface, deadline); r != IoResult::ok)
                return broken(r);
            d->interfaces.push_back(decodeInterface(rawInterface));
        }
        devices.push_back(std::move(*d));
    }
    return devices;
}

void UsbipBus::unreachable(size_t server, const std::string& reason) {
    Peer& peer = d_peers[server];
    if (peer.unreachable) return;
    peer.unreachable = true;
    if (d_notices)
        d_notices({BusNotice::unreachable, where(peer.server), 0, 0, UsbStatus::io, reason});
}

std::vector<UsbDeviceEntry> UsbipBus::list(const DeviceFilter& filter) {
    mergeRepeatedServers();
    std::vector<UsbDeviceEntry> found;
    for (size_t s = 0; s < d_peers.size(); ++s) {
        Peer& peer = d_peers[s];
        const std::string here = "usbip:" + where(peer.server) + "/";
        // A device asked for by its location is on one server alone.
        if (!filter.location.empty() && filter.location.compare(0, here.size(), here) != 0)
            continue;
        std::optional<std::vector<Device>> devices;
        if (Clock::now() >= peer.quietUntil) {
            std::string reason;
            IoResult failure = IoResult::error;
            devices = listDevices(peer.server, reason, failure);
            if (devices) {
                peer.unreachable = false;
            } else {
                unreachable(s, reason);
                if (failure == IoResult::timeout) peer.quietUntil = Clock::now() + USBIP_SILENT_PAUSE;
            }
        }
        // A device is known by its bus id and identifiers: one listed under
        // other identifiers has come back as another device.
        using Identity = std::tuple<std::string, uint16_t, uint16_t>;
        std::set<Identity> listed;
        if (devices)
            for (const Device& d : *devices) listed.insert({d.busid, d.idVendor, d.idProduct});
        // Forget what this server no longer lists, unless it is held here:
        // an id is never given to another device while its own is attached.
        std::map<Identity, uint32_t> ids;
        for (auto it = d_known.begin(); it != d_known.end();) {
            const Known& k = it->second;
            if (k.server != s) {
                ++it;
            } else if (listed.count({k.busid, k.vendorId, k.productId}) == 0 &&
                       d_attached.count(it->first) == 0) {
                it = d_known.erase(it);
            } else {
                ids[{k.busid, k.vendorId, k.productId}] = it->first;
                ++it;
            }
        }
        if (!devices) continue;
        std::set<std::string> seen;  // a bus id listed twice is one device
        for (const Device& d : *devices) {
            const std::string location = here + d.busid;
            if (!seen.insert(d.busid).second || !filter.matches(d.idVendor, d.idProduct, location))
                continue;
            uint32_t& id = ids[{d.busid, d.idVendor, d.idProduct}];
            if (id == 0) {
                id = d_nextId++;
                d_known[id] = {s, d.busid, d.idVendor, d.idProduct};
            }
            found.push_back({id, d.idVendor, d.idProduct, location, where(peer.server) + " busid " + d.busid});
        }
    }
    return found;
}

UsbStatus UsbipBus::importDevice(const Known& known, Attached& a, std::string& reason) {
    const UsbipServer& server = d_peers[known.server].server;
    a.fd = connectTcp(server.host, server.port, USBIP_CONNECT_TIMEOUT, reason);
    if (!a.fd) return UsbStatus::gone;
    const auto deadline = Clock::now() + USBIP_EXCHANGE_TIMEOUT;
    if (IoResult r = sendAll(a.fd.get(), encodeImportRequest(known.busid)); r != IoResult::ok) {
        reason = ioResultText(r);
        return UsbStatus::gone;
    }
    auto broken = [&](IoResult r) {
        reason = ioResultText(r);
        return UsbStatus::io;
    };
    const std::string garbled = "its answer to the import is not a USB/IP import reply";

    std::array<uint8_t, op::SIZE> head{};
    if (IoResult r = readExact(a.fd.get(), head, deadline); r != IoResult::ok) return broken(r);
    const OpHeader op = decodeOpHeader(head);
    if (op.version != VERSION || op.code != OP_REP_IMPORT) {
        reason = garbled;
        return UsbStatus::io;
    }
    if (op.status != ST_OK) return UsbStatus::busy;  // listed, but not to be had

    std::array<uint8_t, device::SIZE> raw{};
    if (IoResult r = readExact(a.fd.get(), raw, deadline); r != IoResult::ok) return broken(r);
    const std::optional<Device> d = decodeDevice(raw);
    if (!d || d->busid != known.busid || d->idVendor != known.vendorId ||
        d->idProduct != known.productId) {
        reason = garbled;
        return UsbStatus::io;
    }
    a.devid = d->devid();
    return UsbStatus::ok;
}

UsbStatus UsbipBus::attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) {
    auto k = d_known.find(id);
    if (k == d_known.end()) return UsbStatus::invalid;
    if (d_attached.count(id) != 0) return UsbStatus::busy;

    // A device that is not to be had, or does not answer what a host asks
    // first, is named.
    auto failed = [&](UsbStatus s) {
        if (d_notices)
            d_notices({BusNotice::cannotOpen, where(d_peers[k->second.server].server) + " busid " +
                                                  k->second.busid,
                       k->second.vendorId, k->second.productId, s, ""});
        return s;
    };
    Attached a;
    std::string reason;
    if (UsbStatus s = importDevice(k->second, a, reason); s != UsbStatus::ok) {
        // a server that does not answer the import as it should is named
        if (!reason.empty()) unreachable(k->second.server, reason);
        return s == UsbStatus::busy ? failed(s) : s;
    }

    // What a host reads before it uses a device: its descriptors, then the
    // configuration is set.
    std::fill(info.begin(), info.end(), 0);
    size_t moved = 0;
    std::array<uint8_t, 18> dev{};
    UsbStatus s = submit(a, 0, true, {0x80, 0x06, 0x00, 0x01, 0, 0, uint8_t(dev.size()), 0}, dev, 1000, moved);
    if (s != UsbStatus::ok) return failed(s);
    const size_t devLength = moved;
    std::array<uint8_t, 9> head{};
    s = submit(a, 0, true, {0x80, 0x06, 0x00, 0x02, 0, 0, uint8_t(head.size()), 0}, head, 1000, moved);
    if (s != UsbStatus::ok) return failed(s);
    if (moved < head.size()) return failed(UsbStatus::io);
    const uint16_t total = uint16_t(head[2] | (head[3] << 8));
    std::vector<uint8_t> config(std::max<size_t>(total, head.size()));
    s = submit(a, 0, true, {0x80, 0x06, 0x00, 0x02, 0, 0, uint8_t(config.size()), uint8_t(config.size() >> 8)},
               config, 1000, moved);
    if (s != UsbStatus::ok) return failed(s);
    const size_t configLength = moved;
    size_t ignored = 0;
    s = submit(a, 0, false, {0x00, 0x09, head[5], 0, 0, 0, 0, 0}, {}, 1000, ignored);
    if (s != UsbStatus::ok) return failed(s);

    std::copy_n(dev.begin(), devLength, info.begin());
    std::copy_n(config.begin(), std::min(configLength, info.size() - devLength), info.begin() + long(devLength));
    d_attached.emplace(id, std::move(a));
    return UsbStatus::ok;
}

void UsbipBus::detach(uint32_t id) { d_attached.erase(id); }

UsbipBus::Attached* UsbipBus::attached(uint32_t id, UsbStatus& status) {
    auto it = d_attached.find(id);
    if (it == d_attached.end()) {
        status = UsbStatus::invalid;
        return nullptr;
    }
    if (it->second.gone) {
        status = UsbStatus::gone;
        return nullptr;
    }
    return &it->second;
}

UsbStatus UsbipBus::lost(Attached& a) {
    a.gone = true;
    a.fd.reset();
    return UsbStatus::gone;
}

UsbStatus UsbipBus::reset(uint32_t id) {
    UsbStatus status = UsbStatus::ok;
    // USB/IP carries no reset the device would see; the connection is it.
    return attached(id, status) ? UsbStatus::ok : status;
}

UsbStatus UsbipBus::control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                            uint32_t timeoutMs, size_t& transferred) {
    transferred = 0;
    UsbStatus status = UsbStatus::ok;
    Attached* a = attached(id, status);
    if (!a) return status;
    if (usb::setupLength(setup) != data.size()) return UsbStatus::invalid;
    return submit(*a, 0, usb::setupIn(setup), setup, data, timeoutMs, transferred);
}

UsbStatus UsbipBus::bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                             uint32_t timeoutMs, size_t& transferred) {
    transferred = 0;
    UsbStatus status = UsbStatus::ok;
    Attached* a = attached(id, status);
    if (!a) return status;
    if ((endpoint & 0x80) == 0 || (endpoint & 0x0F) == 0 || data.size() > MAX_TRANSFER_LENGTH)
        return UsbStatus::invalid;
    return submit(*a, endpoint & 0x0F, true, UsbSetup{}, data, timeoutMs, transferred);
}

UsbStatus UsbipBus::clearHalt(uint32_t id, uint8_t endpoint) {
    UsbStatus status = UsbStatus::ok;
    Attached* a = attached(id, status);
    if (!a) return status;
    size_t moved = 0;
    // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint
    return submit(*a, 0, false, {0x02, 0x01, 0x00, 0x00, endpoint, 0x00, 0x00, 0x00}, {}, 1000, moved);
}

UsbStatus UsbipBus::abort(uint32_t id, uint8_t endpoint) {
    UsbStatus status = UsbStatus::ok;
    if (!attached(id, status)) return status;
    // Nothing is left pending: a transfer is answered or unlinked before
    // its call returns.
    return (endpoint & 0x0F) != 0 ? UsbStatus::ok : UsbStatus::invalid;
}

UsbStatus UsbipBus::submit(Attached& a, uint32_t ep, bool in, const UsbSetup& setup,
                           std::span<uint8_t> data, uint32_t timeoutMs, size_t& transferred) {
    transferred = 0;
    if (a.gone) return UsbStatus::gone;
    if (++a.nextSeqnum == 0) ++a.nextSeqnum;
    const uint32_t seqnum = a.nextSeqnum;

    Header h;
    h.command = CMD_SUBMIT;
    h.seqnum = seqnum;
    h.devid = a.devid;
    h.direction = in ? DIR_IN : DIR_OUT;
    h.ep = ep;
    h.transferBufferLength = uint32_t(data.size());
    h.numberOfPackets = NOT_ISOCHRONOUS;
    h.setup = setup;
    std::vector<uint8_t> packet(hdr::SIZE);
    encodeHeader(h, std::span<uint8_t, hdr::SIZE>(packet));
    if (!in) packet.insert(packet.end(), data.begin(), data.end());
    if (sendAll(a.fd.get(), packet) != IoResult::ok) return lost(a);

    const auto deadline = timeoutMs ? Clock::now() + std::chrono::milliseconds(timeoutMs) : NO_DEADLINE;
    for (;;) {
        IoResult w = waitReadable(a.fd.get(), deadline);
        if (w == IoResult::timeout) {
            if (++a.nextSeqnum == 0) ++a.nextSeqnum;
            Header u;
            u.command = CMD_UNLINK;
            u.seqnum = a.nextSeqnum;
            u.devid = a.devid;
            u.direction = in ? DIR_IN : DIR_OUT;
            u.ep = ep;
            u.unlinkSeqnum = seqnum;
            std::array<uint8_t, hdr::SIZE> raw{};
            encodeHeader(u, raw);
            if (sendAll(a.fd.get(), raw) != IoResult::ok) return lost(a);
            a.abandoned[seqnum] = {in, uint32_t(data.size())};
            a.unlinks[u.seqnum] = seqnum;
            return UsbStatus::timeout;
        }
        if (w != IoResult::ok) return lost(a);

        // The whole answer comes within the transfer's own limit (and a
        // small margin), or the connection is taken as lost: a server
        // dripping bytes must not stretch one transfer without end.
        const auto rest = timeoutMs ? deadline + USBIP_ANSWER_MARGIN
                                    : Clock::now() + USBIP_EXCHANGE_TIMEOUT;
        std::array<uint8_t, hdr::SIZE> raw{};
        if (readExact(a.fd.get(), raw, rest) != IoResult::ok) return lost(a);
        const std::optional<Header> r = decodeHeader(raw);
        if (!r) return lost(a);

        if (r->command == RET_UNLINK) {
            auto u = a.unlinks.find(r->seqnum);
            if (u == a.unlinks.end()) return lost(a);
            // cancelled: no answer will come for it
            if (r->status == -ERR_ECONNRESET) a.abandoned.erase(u->second);
            a.unlinks.erase(u);
            continue;
        }
        if (r->command != RET_SUBMIT) return lost(a);

        if (r->seqnum != seqnum) {
            auto old = a.abandoned.find(r->seqnum);
            if (old == a.abandoned.end() || r->actualLength > old->second.length) return lost(a);
            if (old->second.in && r->actualLength > 0) {
                std::vector<uint8_t> skipped(r->actualLength);
                if (readExact(a.fd.get(), skipped, rest) != IoResult::ok) return lost(a);
            }
            a.abandoned.erase(old);
            continue;
        }

        // A server that claims more than was asked is not believed: no byte
        // beyond the caller's count is ever written.
        if (r->actualLength > data.size()) return lost(a);
        if (in && r->actualLength > 0 &&
            readExact(a.fd.get(), data.first(r->actualLength), rest) != IoResult::ok)
            return lost(a);
        const UsbStatus status = urbStatus(r->status);
        if (status == UsbStatus::gone) return lost(a);
        if (status == UsbStatus::ok) transferred = r->actualLength;
        return status;
    }
}

}  // namespace windrvr
