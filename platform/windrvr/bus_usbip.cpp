/*
 * Reaches devices shared by USB/IP servers over TCP, using the protocol's device-list, import,
 * submit and unlink messages. list first merges servers that name one address and port, then asks
 * each server for its devices and gives each (server, bus id, vendor, product) an id kept in
 * d_known. attach imports that device on a connection of its own, reads its descriptors and sets
 * its configuration. After that, control, bulkRead and clearHalt send one submit each and wait for
 * its answer in receive, while controlQueue keeps several submits in flight. A device whose
 * connection fails is marked gone, and later calls on it answer gone.
 */
#include "platform/windrvr/bus_usbip.h"

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace windrvr {

using namespace usbip;

namespace {

// A host containing a colon is taken as an IPv6 literal and bracketed, so "::1" with port 3240
// gives "[::1]:3240".
std::string where(const UsbipServer& server) {
    const bool v6 = server.host.find(':') != std::string::npos;
    return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

}  // namespace

// inFlight is clamped to 1..USBIP_MAX_IN_FLIGHT, so 0 still lets controlQueue send one request at
// a time; with no resolver given, the system one is used.
UsbipBus::UsbipBus(std::vector<UsbipServer> servers, NoticeSink notices, unsigned inFlight,
                   Resolver resolver)
    : d_named(std::move(servers)),
      d_resolver(resolver ? std::move(resolver) : systemResolver()),
      d_notices(std::move(notices)),
      d_inFlight(std::clamp(inFlight, 1u, USBIP_MAX_IN_FLIGHT)) {}

UsbipBus::~UsbipBus() = default;

// Looked up once, all names together: a server that moves to another
// address while the program runs keeps its first answer here. A name that
// does not resolve is named once and not asked again.
void UsbipBus::mergeRepeatedServers() {
    // The flag is set before the lookups, so a later list never repeats them, whatever they
    // returned.
    if (d_merged) return;
    d_merged = true;
    const std::vector<NameLookup> lookups = lookUpAll(d_named, NAME_LOOKUP_LIMIT, d_resolver);
    for (size_t n = 0; n < d_named.size(); ++n) {
        const UsbipServer& server = d_named[n];
        const std::vector<std::string>& mine = lookups[n].addresses;
        // A server repeats an earlier peer when it is the same entry, or has the same port and any
        // resolved address in common; two names resolving to one address on one port become one
        // peer, and the second is reported as duplicateServer naming the first.
        size_t same = 0;
        for (; same < d_peers.size(); ++same) {
            const Peer& other = d_peers[same];
            const auto& theirs = other.addresses;
            if (other.server == server ||
                (other.server.port == server.port &&
                 std::find_first_of(theirs.begin(), theirs.end(), mine.begin(), mine.end()) != theirs.end()))
                break;
        }
        if (same < d_peers.size()) {
            if (d_notices)
                d_notices({BusNotice::duplicateServer, where(server), 0, 0, UsbStatus::io,
                           where(d_peers[same].server)});
            continue;
        }
        // A name that resolved to nothing is still kept as a peer; list never asks a peer that has
        // no addresses.
        d_peers.push_back({server, mine});
        if (mine.empty()) unreachable(d_peers.size() - 1, lookups[n].reason);
    }
}

Fd UsbipBus::connect(const Peer& peer, std::string& reason, IoResult* failure) {
    // Each resolved address is tried in order and the first connection made is used, so a server
    // reachable on only one of its addresses still answers.
    for (const std::string& address : peer.addresses)
        if (Fd fd = connectTcp(address, peer.server.port, USBIP_CONNECT_TIMEOUT, reason, failure)) return fd;
    return Fd();
}

std::optional<std::vector<Device>> UsbipBus::listDevices(const Peer& peer, std::string& reason,
                                                         IoResult& failure) {
    Fd fd = connect(peer, reason, &failure);
    if (!fd) return std::nullopt;
    const auto deadline = Clock::now() + USBIP_EXCHANGE_TIMEOUT;
    auto broken = [&](IoResult r) {
        reason = ioResultText(r);
        failure = r;
        return std::nullopt;
    };
    // failure starts as error, so a garbled answer, which never sets it, is not taken for a
    // timeout; only a timeout makes list pause the server.
    failure = IoResult::error;
    if (IoResult r = sendAll(fd.get(), encodeDevlistRequest()); r != IoResult::ok) return broken(r);

    std::array<uint8_t, devlist::SIZE> head{};
    if (IoResult r = readExact(fd.get(), head, deadline); r != IoResult::ok) return broken(r);
    const OpHeader op = decodeOpHeader(std::span<const uint8_t, op::SIZE>(head.data(), op::SIZE));
    // The reply is an op header followed by a big-endian device count; a count above
    // MAX_LISTED_DEVICES is refused as garbled before any device is read.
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
        // Each device record is followed by numInterfaces interface records, which must all be
        // read to reach the next device.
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
    // Reported once per spell of failures: list clears the flag only when a listing succeeds, so a
    // server that stays down is not named on every list.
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
        // With a location filter, only the server whose prefix it carries is asked, so
        // "usbip:host:3240/1-1" skips every other server.
        const std::string here = "usbip:" + where(peer.server) + "/";
        // A device asked for by its location is on one server alone.
        if (!filter.location.empty() && filter.location.compare(0, here.size(), here) != 0)
            continue;
        std::optional<std::vector<Device>> devices;
        // A server that timed out is not asked again until quietUntil, and one with no address is
        // never asked; in both cases it lists nothing this time.
        if (Clock::now() >= peer.quietUntil && !peer.addresses.empty()) {
            std::string reason;
            IoResult failure = IoResult::error;
            devices = listDevices(peer, reason, failure);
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
        // Other servers' entries are left alone. Of this server's entries, one neither listed now
        // nor attached is dropped, and the rest are indexed by identity so that a device listed
        // again keeps its id. A server not asked, or failing, lists nothing, so all its unattached
        // devices are forgotten.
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
            // A new identity maps to 0 and then takes d_nextId, which this code only increments,
            // so a device listed again under the same identity gets back its id.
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
    // The import runs on a connection of its own, which then carries every transfer of the device
    // while it is attached.
    a.fd = connect(d_peers[known.server], reason);
    // Failing to connect or to send the request reads as gone, failing while reading the reply as
    // io, and a refusal by the server as busy.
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
    // The reply must describe the device that was listed, down to bus id and identifiers;
    // otherwise it is garbled. The devid it gives addresses every later submit.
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
    // reason is set on connection and protocol failures, which name the server unreachable; a
    // refusal leaves reason empty and is reported as cannotOpen instead.
    if (UsbStatus s = importDevice(k->second, a, reason); s != UsbStatus::ok) {
        // a server that does not answer the import as it should is named
        if (!reason.empty()) unreachable(k->second.server, reason);
        // Only busy goes through failed; gone and io are returned without a cannotOpen notice, the
        // server having been named already.
        return s == UsbStatus::busy ? failed(s) : s;
    }

    // What a host reads before it uses a device: its descriptors, then the
    // configuration is set.
    using namespace usb;
    constexpr uint8_t STANDARD_IN = usb::DIR_IN | TYPE_STANDARD | RECIPIENT_DEVICE;
    constexpr uint32_t LIMIT = USBIP_STANDARD_REQUEST_TIMEOUT_MS;
    std::fill(info.begin(), info.end(), 0);
    size_t moved = 0;
    std::array<uint8_t, DEVICE_DESCRIPTOR_SIZE> dev{};
    // The device descriptor is asked for in full, but a short answer is accepted and only the
    // bytes moved are kept, counted in devLength.
    UsbStatus s = submit(a, 0, true, makeSetup(STANDARD_IN, GET_DESCRIPTOR, DESC_DEVICE << 8, 0, dev.size()),
                         dev, LIMIT, moved);
    if (s != UsbStatus::ok) return failed(s);
    const size_t devLength = moved;
    std::array<uint8_t, CONFIGURATION_DESCRIPTOR_SIZE> head{};
    const uint16_t configuration = DESC_CONFIGURATION << 8;
    s = submit(a, 0, true, makeSetup(STANDARD_IN, GET_DESCRIPTOR, configuration, 0, head.size()), head,
               LIMIT, moved);
    if (s != UsbStatus::ok) return failed(s);
    // The configuration descriptor's head must arrive whole, since wTotalLength and
    // bConfigurationValue are read from it.
    if (moved < head.size()) return failed(UsbStatus::io);
    const uint16_t total = uint16_t(head[2] | (head[3] << 8));  // wTotalLength
    // The configuration is read again at its full length, never shorter than the head:
    // wTotalLength 32 gives a 32-byte request, and a total below the head's size still gets a
    // head-sized one.
    std::vector<uint8_t> config(std::max<size_t>(total, head.size()));
    s = submit(a, 0, true,
               makeSetup(STANDARD_IN, GET_DESCRIPTOR, configuration, 0, uint16_t(config.size())), config,
               LIMIT, moved);
    if (s != UsbStatus::ok) return failed(s);
    const size_t configLength = moved;
    size_t ignored = 0;
    const uint8_t value = head[5];  // bConfigurationValue
    // An OUT request with no data, using the value the descriptor gave, so the device is
    // configured before any transfer of the caller's.
    s = submit(a, 0, false, makeSetup(TYPE_STANDARD | RECIPIENT_DEVICE, SET_CONFIGURATION, value, 0, 0), {},
               LIMIT, ignored);
    if (s != UsbStatus::ok) return failed(s);

    // Descriptors are copied only now, device first, then configuration cut to the space left; a
    // failure at any step before this leaves info zeroed and the id not attached.
    std::copy_n(dev.begin(), devLength, info.begin());
    std::copy_n(config.begin(), std::min(configLength, info.size() - devLength), info.begin() + long(devLength));
    d_attached.emplace(id, std::move(a));
    return UsbStatus::ok;
}

// Once the id is no longer attached, list may forget it when the server stops listing it.
void UsbipBus::detach(uint32_t id) { d_attached.erase(id); }

UsbipBus::Attached* UsbipBus::attached(uint32_t id, UsbStatus& status) {
    auto it = d_attached.find(id);
    if (it == d_attached.end()) {
        status = UsbStatus::invalid;
        return nullptr;
    }
    // A gone device stays in d_attached, answering gone until detached, so list keeps its id
    // meanwhile.
    if (it->second.gone) {
        status = UsbStatus::gone;
        return nullptr;
    }
    return &it->second;
}

UsbStatus UsbipBus::lost(Attached& a) {
    a.gone = true;
    // The connection is dropped at once, so nothing more is sent on it; the entry stays, marked
    // gone.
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
    // The span is both the OUT payload and the IN buffer, so its size must equal the length the
    // setup packet announces.
    if (usb::setupLength(setup) != data.size()) return UsbStatus::invalid;
    return submit(*a, 0, usb::setupIn(setup), setup, data, timeoutMs, transferred);
}

UsbStatus UsbipBus::bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                             uint32_t timeoutMs, size_t& transferred) {
    transferred = 0;
    UsbStatus status = UsbStatus::ok;
    Attached* a = attached(id, status);
    if (!a) return status;
    const uint8_t number = endpoint & usb::ENDPOINT_NUMBER_MASK;
    // Only IN endpoints other than 0 are read here, with the direction bit stripped for the USB/IP
    // header; a buffer larger than MAX_TRANSFER_LENGTH is refused.
    if ((endpoint & usb::ENDPOINT_DIR_IN) == 0 || number == 0 || data.size() > MAX_TRANSFER_LENGTH)
        return UsbStatus::invalid;
    return submit(*a, number, true, UsbSetup{}, data, timeoutMs, transferred);
}

UsbStatus UsbipBus::clearHalt(uint32_t id, uint8_t endpoint) {
    UsbStatus status = UsbStatus::ok;
    Attached* a = attached(id, status);
    if (!a) return status;
    size_t moved = 0;
    using namespace usb;
    // A standard CLEAR_FEATURE to the endpoint, with the endpoint address as wIndex, under the
    // standard-request limit rather than one from the caller.
    return submit(*a, 0, false,
                  makeSetup(TYPE_STANDARD | RECIPIENT_ENDPOINT, CLEAR_FEATURE, FEATURE_ENDPOINT_HALT,
                            endpoint, 0),
                  {}, USBIP_STANDARD_REQUEST_TIMEOUT_MS, moved);
}

UsbStatus UsbipBus::abort(uint32_t id, uint8_t endpoint) {
    UsbStatus status = UsbStatus::ok;
    if (!attached(id, status)) return status;
    // Nothing is left pending: a transfer is answered or unlinked before
    // its call returns.
    return (endpoint & usb::ENDPOINT_NUMBER_MASK) != 0 ? UsbStatus::ok : UsbStatus::invalid;
}

uint32_t UsbipBus::sendSubmit(Attached& a, uint32_t ep, bool in, const UsbSetup& setup,
                              std::span<uint8_t> data, size_t index) {
    // Seqnum 0 is skipped when the counter wraps, because sendSubmit returns 0 for a lost
    // connection.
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
    // The pending entry is made before sending, so an answer always finds it; on a failed send the
    // device is lost and 0 is returned.
    Pending& p = a.pending[seqnum];
    p.index = index;
    p.ep = ep;
    p.in = in;
    p.length = uint32_t(data.size());
    p.data = data;
    p.sentAt = Clock::now();
    if (sendAll(a.fd.get(), packet) != IoResult::ok) {
        lost(a);
        return 0;
    }
    return seqnum;
}

bool UsbipBus::sendUnlink(Attached& a, uint32_t seqnum) {
    Pending& p = a.pending.at(seqnum);
    if (++a.nextSeqnum == 0) ++a.nextSeqnum;
    Header u;
    u.command = CMD_UNLINK;
    u.seqnum = a.nextSeqnum;
    u.devid = a.devid;
    u.direction = p.in ? DIR_IN : DIR_OUT;
    u.ep = p.ep;
    // An unlink takes a seqnum of its own, and unlinks maps it back to its target, since
    // RET_UNLINK carries the unlink's seqnum, not the submit's.
    u.unlinkSeqnum = seqnum;
    std::array<uint8_t, hdr::SIZE> raw{};
    encodeHeader(u, raw);
    p.unlinkSeqnum = u.seqnum;
    a.unlinks[u.seqnum] = seqnum;
    if (sendAll(a.fd.get(), raw) != IoResult::ok) {
        lost(a);
        return false;
    }
    return true;
}

UsbipBus::Reply UsbipBus::receive(Attached& a, Clock::time_point until, Clock::time_point answerBy) {
    Reply reply;
    // until bounds only the wait for a message to begin; answerBy bounds reading it once it has
    // begun.
    const IoResult w = waitReadable(a.fd.get(), until);
    if (w == IoResult::timeout) {
        reply.kind = Reply::timeout;
        return reply;
    }
    auto broken = [&] {
        lost(a);
        reply.kind = Reply::lost;
        return reply;
    };
    if (w != IoResult::ok) return broken();
    // The whole message comes in time once it has begun: a server dripping
    // bytes must not stretch a transfer without end.
    const auto rest = answerBy == NO_DEADLINE ? Clock::now() + USBIP_EXCHANGE_TIMEOUT : answerBy;
    std::array<uint8_t, hdr::SIZE> raw{};
    if (readExact(a.fd.get(), raw, rest) != IoResult::ok) return broken();
    const std::optional<Header> r = decodeHeader(raw);
    if (!r) return broken();

    if (r->command == RET_UNLINK) {
        auto u = a.unlinks.find(r->seqnum);
        if (u == a.unlinks.end()) return broken();
        const uint32_t target = u->second;
        a.unlinks.erase(u);
        auto p = a.pending.find(target);
        // Its target was answered already, so the reply reports nothing and callers read on.
        if (p == a.pending.end()) return reply;  // answered before the unlink came
        reply.submit = p->second;
        const bool cancelled = r->status == -ERR_ECONNRESET || r->status == -ERR_ENOENT;
        // Anything but a cancellation may still be followed by the submit's
        // own answer, which is then skipped.
        if (cancelled) {
            a.pending.erase(p);
        } else {
            // The target stays pending but abandoned, so its own RET_SUBMIT is still read off the
            // wire and its bytes discarded, never written into the caller's buffer.
            p->second.index = Pending::ABANDONED;
            p->second.data = {};
        }
        // A submit abandoned before its unlink was answered has no one waiting, so nothing is
        // reported for it.
        if (reply.submit.index == Pending::ABANDONED) return reply;
        if (cancelled) {
            reply.kind = Reply::cancelled;
        } else if (r->status == 0) {
            reply.kind = Reply::completed;
        } else {
            reply.kind = Reply::answered;
            reply.status = usbStatusOf(r->status);
        }
        return reply;
    }
    if (r->command != RET_SUBMIT) return broken();

    // An answer to nothing sent (or answered already) is not believed, nor
    // one that claims more than was asked: no byte beyond the caller's count
    // is ever written.
    auto p = a.pending.find(r->seqnum);
    if (p == a.pending.end() || r->actualLength > p->second.length) return broken();
    reply.submit = p->second;
    a.pending.erase(p);
    const bool waited = reply.submit.index != Pending::ABANDONED;
    // IN data follows the header on the wire; for an abandoned submit it is read into scratch
    // space only to keep the stream aligned.
    if (reply.submit.in && r->actualLength > 0) {
        std::vector<uint8_t> skipped;
        std::span<uint8_t> into = reply.submit.data.first(r->actualLength);
        if (!waited) {
            skipped.resize(r->actualLength);
            into = skipped;
        }
        if (readExact(a.fd.get(), into, rest) != IoResult::ok) return broken();
    }
    if (!waited) return reply;
    reply.kind = Reply::answered;
    reply.status = usbStatusOf(r->status);
    // Bytes count as moved only on success, so a failed IN transfer reports 0 even though its data
    // was read.
    reply.moved = reply.status == UsbStatus::ok ? r->actualLength : 0;
    // A device the server reports gone is marked lost, so later calls answer gone without sending.
    if (reply.status == UsbStatus::gone) lost(a);
    return reply;
}

UsbStatus UsbipBus::submit(Attached& a, uint32_t ep, bool in, const UsbSetup& setup,
                           std::span<uint8_t> data, uint32_t timeoutMs, size_t& transferred) {
    transferred = 0;
    if (a.gone) return UsbStatus::gone;
    const uint32_t seqnum = sendSubmit(a, ep, in, setup, data, 0);
    if (seqnum == 0) return UsbStatus::gone;
    // A timeout of 0 waits without limit; otherwise the answer must begin by the deadline and be
    // read whole within USBIP_ANSWER_MARGIN after it.
    const auto deadline = timeoutMs ? Clock::now() + std::chrono::milliseconds(timeoutMs) : NO_DEADLINE;
    const auto answerBy = timeoutMs ? deadline + USBIP_ANSWER_MARGIN : NO_DEADLINE;
    for (;;) {
        const Reply r = receive(a, deadline, answerBy);
        if (r.kind == Reply::lost) return UsbStatus::gone;
        if (r.kind == Reply::timeout) {
            // Given up on: cancelled, and its late answer skipped.
            Pending& p = a.pending.at(seqnum);
            p.index = Pending::ABANDONED;
            p.data = {};
            // The caller gets timeout at once; the unlink's answer and any late submit answer are
            // consumed by later receives on this device.
            return sendUnlink(a, seqnum) ? UsbStatus::timeout : UsbStatus::gone;
        }
        // Replies about other, abandoned submits are passed over until this one's answer arrives.
        if (r.kind != Reply::answered) continue;
        if (r.status == UsbStatus::ok) transferred = r.moved;
        return r.status;
    }
}

// Up to d_inFlight submits at a time; their answers are matched by seqnum
// and handed on in request order by the tally.
QueueOutcome UsbipBus::controlQueue(uint32_t id, std::span<const ControlRequest> requests,
                                    const QueueCallbacks& callbacks) {
    // With the device not attached or gone, the first request is refused with that status and
    // nothing is sent.
    QueueTally tally(requests, callbacks);
    UsbStatus status = UsbStatus::ok;
    Attached* attachedDevice = this->attached(id, status);
    if (attachedDevice == nullptr) {
        if (!requests.empty()) tally.refuse(0, status);
        return tally.outcome();
    }
    Attached& a = *attachedDevice;
    constexpr size_t NONE = SIZE_MAX;
    size_t next = 0;          // the next request to send
    size_t inFlight = 0;      // of this call's requests
    size_t failedAt = NONE;   // the first request known to have failed
    // fail keeps the lowest failed index, since answers can settle out of order; nothing more is
    // sent once any request has failed.
    const auto fail = [&](size_t index) { failedAt = std::min(failedAt, index); };
    const auto settle = [&](const Pending& p, ControlResult::Fate fate, UsbStatus why,
                            uint32_t moved = 0) {
        ControlResult r;
        r.fate = fate;
        r.status = why;
        r.moved = moved;
        r.late = p.late;
        r.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p.sentAt);
        // A request counts as failed when its result does not succeed for its data size, as
        // ControlResult judges it.
        if (!r.succeeded(requests[p.index].data.size())) fail(p.index);
        tally.settle(p.index, r);
        --inFlight;
    };
    // This call's submits still waited for.
    const auto waited = [&] {
        std::vector<uint32_t> out;
        for (const auto& [seqnum, p] : a.pending)
            if (p.index != Pending::ABANDONED) out.push_back(seqnum);
        return out;
    };
    for (;;) {
        if (a.gone) {
            // Sent and never answered: what the device made of them cannot
            // be known any more. What was not sent yet never will be.
            for (const uint32_t seqnum : waited())
                settle(a.pending.at(seqnum), ControlResult::unknown, UsbStatus::gone);
            a.pending.clear();
            a.unlinks.clear();
            if (failedAt == NONE && next < requests.size() && !tally.outcome().stopped)
                tally.refuse(next, UsbStatus::gone);
            break;
        }
        // Sending stops at the in-flight limit, at the last request, after a failure, or when the
        // tally allows no more; an unsendable request is refused and counts as a failure.
        while (failedAt == NONE && inFlight < d_inFlight && next < requests.size() && tally.maySend()) {
            const ControlRequest& request = requests[next];
            if (!request.sendable()) {
                tally.refuse(next, UsbStatus::invalid);
                fail(next);
                break;
            }
            tally.sent();
            ++inFlight;
            const uint32_t seqnum = sendSubmit(a, 0, request.in(), request.packet(), request.data, next++);
            // A failed send leaves the device gone, and the next turn of the loop settles what was
            // in flight.
            if (seqnum == 0) break;
            Pending& p = a.pending.at(seqnum);
            // A request with timeout 0 gets no limit of its own here.
            if (request.timeoutMs != 0)
                p.waitUntil = p.sentAt + std::chrono::milliseconds(request.timeoutMs);
        }
        // What was sent after a failed request is cancelled where the server
        // can still stop it; what it carried out already is answered as usual.
        if (failedAt != NONE && !a.gone)
            for (const uint32_t seqnum : waited()) {
                Pending& p = a.pending.at(seqnum);
                // Only requests after the first failure are unlinked, each once, and each gets at
                // most USBIP_EXCHANGE_TIMEOUT more to settle; earlier ones are left to finish.
                if (p.index <= failedAt || p.unlinkSeqnum != 0) continue;
                p.waitUntil = std::min(p.waitUntil, Clock::now() + USBIP_EXCHANGE_TIMEOUT);
                if (!sendUnlink(a, seqnum)) break;
            }
        // A send that lost the connection is handled at the top of the loop.
        if (a.gone) continue;
        // With nothing in flight and the sending loop stopped, the queue is over.
        if (inFlight == 0) break;

        Clock::time_point until = NO_DEADLINE;
        for (const auto& [seqnum, p] : a.pending)
            if (p.index != Pending::ABANDONED) until = std::min(until, p.waitUntil);
        const Reply r = receive(a, until, until == NO_DEADLINE ? NO_DEADLINE : until + USBIP_ANSWER_MARGIN);
        switch (r.kind) {
        case Reply::nothing:
        case Reply::lost:
            break;
        case Reply::answered:
            settle(r.submit, ControlResult::answered, r.status, r.moved);
            break;
        case Reply::cancelled:
            // A cancelled request that was past its limit reads as timeout; one cancelled after
            // another's failure reads as io.
            settle(r.submit, ControlResult::unlinked, r.submit.late ? UsbStatus::timeout : UsbStatus::io);
            break;
        case Reply::completed:
            // Carried out, but its answer is not coming: a write is done,
            // a read's bytes are lost.
            if (r.submit.in)
                settle(r.submit, ControlResult::unlinked, UsbStatus::io);
            else
                settle(r.submit, ControlResult::answered, UsbStatus::ok, r.submit.length);
            break;
        // A submit past its limit goes through two steps. At its first expiry it is marked late,
        // failed and unlinked, with a margin more to settle. At its second it is settled as
        // unknown and abandoned, and its late answer is skipped.
        case Reply::timeout: {
            const auto now = Clock::now();
            for (const uint32_t seqnum : waited()) {
                Pending& p = a.pending.at(seqnum);
                if (p.waitUntil > now) continue;
                if (!p.late) {
                    // Past its limit: failed. Its fate is waited for a little
                    // longer, cancelled.
                    p.late = true;
                    fail(p.index);
                    p.waitUntil = now + USBIP_ANSWER_MARGIN;
                    if (p.unlinkSeqnum == 0 && !sendUnlink(a, seqnum)) break;
                } else {
                    settle(p, ControlResult::unknown, UsbStatus::timeout);
                    p.index = Pending::ABANDONED;
                    p.data = {};
                }
            }
            break;
        }
        }
    }
    return tally.outcome();
}

}  // namespace windrvr
