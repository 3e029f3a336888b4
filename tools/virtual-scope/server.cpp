#include "tools/virtual-scope/server.h"

#include <sys/socket.h>

#include <cstdio>

#include "simulator/trace.h"

namespace vscope {

using namespace usbip;
using sim::UsbSetup;
using sim::UsbStatus;

namespace {

int32_t errnoStatus(UsbStatus s) {
    switch (s) {
    case UsbStatus::ok: return 0;
    case UsbStatus::stall: return -ERR_EPIPE;
    case UsbStatus::timeout: return -ERR_ETIMEDOUT;
    case UsbStatus::gone: return -ERR_ESHUTDOWN;
    case UsbStatus::invalid: return -ERR_EINVAL;
    default: return -ERR_EPROTO;
    }
}

uint16_t le16(const std::vector<uint8_t>& d, size_t at) {
    return at + 1 < d.size() ? uint16_t(d[at] | (d[at + 1] << 8)) : 0;
}

}  // namespace

Server::Server(std::vector<sim::Scope*> scopes, ServerOptions options)
    : d_scopes(std::move(scopes)), d_options(std::move(options)), d_imported(d_scopes.size()) {}

Server::~Server() { stop(); }

bool Server::start(std::string& error) {
    d_listener = listenTcp(d_options.listenAddress, d_options.port, error);
    if (!d_listener) return false;
    d_port = localPort(d_listener.get());
    if (!d_options.traceFile.empty()) {
        d_trace = std::fopen(d_options.traceFile.c_str(), "w");
        if (!d_trace) {
            error = "cannot write the trace file " + d_options.traceFile;
            d_listener.reset();
            return false;
        }
    }
    d_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void Server::stop() {
    {
        std::lock_guard lock(d_mutex);
        if (d_stopping.exchange(true)) return;
        d_released.notify_all();
    }
    if (d_listener) ::shutdown(d_listener.get(), SHUT_RDWR);
    if (d_acceptThread.joinable()) d_acceptThread.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(d_mutex);
        for (auto& c : d_connections) ::shutdown(c->fd.get(), SHUT_RDWR);
        connections.swap(d_connections);
    }
    for (auto& c : connections) c->thread.join();
    d_listener.reset();
    if (d_trace) std::fclose(d_trace);
    d_trace = nullptr;
}

void Server::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(d_mutex);
        for (auto it = d_connections.begin(); it != d_connections.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = d_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) c->thread.join();
}

void Server::acceptLoop() {
    while (!d_stopping) {
        int fd = ::accept4(d_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (d_stopping) return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM)
                continue;
            return;
        }
        setNoDelay(fd);
        reapFinished();
        auto c = std::make_unique<Connection>();
        c->fd.reset(fd);
        Connection& ref = *c;
        std::lock_guard lock(d_mutex);
        if (d_stopping) return;  // c closes the socket
        d_connections.push_back(std::move(c));
        ref.thread = std::thread([this, &ref] {
            serve(ref);
            ::shutdown(ref.fd.get(), SHUT_RDWR);
            ref.done = true;
        });
    }
}

Device Server::record(size_t index) const {
    const sim::Scope& scope = *d_scopes[index];
    const std::vector<uint8_t> dev = scope.deviceDescriptor();
    const std::vector<uint8_t> cfg = scope.configurationDescriptor();
    Device d;
    d.busid = busid(index);
    d.path = "/sys/devices/platform/virtual-scope/usb1/" + d.busid;
    d.busnum = 1;
    d.devnum = uint32_t(index + 1);
    d.idVendor = le16(dev, 8);
    d.idProduct = le16(dev, 10);
    d.bcdDevice = le16(dev, 12);
    d.deviceClass = dev.size() > 4 ? dev[4] : 0;
    d.deviceSubclass = dev.size() > 5 ? dev[5] : 0;
    d.deviceProtocol = dev.size() > 6 ? dev[6] : 0;
    d.numConfigurations = dev.size() > 17 ? dev[17] : 0;
    d.configurationValue = cfg.size() > 5 ? cfg[5] : 0;
    d.numInterfaces = cfg.size() > 4 ? cfg[4] : 0;
    d.speed = SPEED_FULL;
    // walk the descriptors after the configuration's own
    for (size_t at = 0; at + 1 < cfg.size() && cfg[at] >= 2;) {
        const size_t len = cfg[at];
        const uint8_t type = cfg[at + 1];
        if (at + len > cfg.size()) break;
        if (type == 4 && len >= 9 && cfg[at + 3] == 0)  // interface, alternate setting 0
            d.interfaces.push_back({cfg[at + 5], cfg[at + 6], cfg[at + 7]});
        if (type == 5 && len >= 7 && le16(cfg, at + 4) > 64) d.speed = SPEED_HIGH;
        at += len;
    }
    return d;
}

void Server::trace(const std::string& line) {
    std::lock_guard lock(d_mutex);
    if (!d_trace) return;
    std::fputs(line.c_str(), d_trace);
    std::fflush(d_trace);
}

void Server::serve(Connection& c) {
    const int fd = c.fd.get();
    std::array<uint8_t, op::SIZE> head{};
    if (readExact(fd, head) != IoResult::ok) return;
    const OpHeader op = decodeOpHeader(head);
    if (op.version != VERSION) return;

    if (op.code == OP_REQ_DEVLIST) {
        std::vector<Device> devices;
        for (size_t i = 0; i < d_scopes.size(); ++i)
            if (!d_scopes[i]->unplugged()) devices.push_back(record(i));
        sendAll(fd, encodeDevlistReply(devices));
        return;
    }
    if (op.code != OP_REQ_IMPORT) return;

    std::array<uint8_t, device::BUSID_SIZE> rawBusid{};
    if (readExact(fd, rawBusid) != IoResult::ok) return;
    const std::optional<std::string> wanted = decodeBusid(rawBusid);
    size_t index = d_scopes.size();
    if (wanted) {
        std::unique_lock lock(d_mutex);
        for (size_t i = 0; i < d_scopes.size(); ++i) {
            if (busid(i) != *wanted || d_scopes[i]->unplugged()) continue;
            // A client that let the device go and takes it again at once may
            // be quicker than this server noticing its old connection close.
            d_released.wait_for(lock, std::chrono::seconds(1),
                                [&] { return !d_imported[i] || d_stopping; });
            if (!d_imported[i] && !d_stopping) {
                d_imported[i] = true;
                index = i;
            }
        }
    }
    if (index == d_scopes.size()) {
        sendAll(fd, encodeImportReply(ST_NA, nullptr));
        return;
    }
    const Device d = record(index);
    if (sendAll(fd, encodeImportReply(ST_OK, &d)) == IoResult::ok) serveDevice(fd, index);
    std::lock_guard lock(d_mutex);
    d_imported[index] = false;
    d_released.notify_all();
}

void Server::serveDevice(int fd, size_t index) {
    sim::Scope& scope = *d_scopes[index];
    std::vector<uint8_t> data;
    for (;;) {
        std::array<uint8_t, hdr::SIZE> raw{};
        if (readExact(fd, raw) != IoResult::ok) return;
        const std::optional<Header> h = decodeHeader(raw);
        if (!h) return;  // an unknown command: the stream cannot be trusted further

        if (h->command == CMD_UNLINK) {
            // Transfers are answered before the next header is read, so the
            // one to cancel has always completed already.
            Header ret;
            ret.command = RET_UNLINK;
            ret.seqnum = h->seqnum;
            ret.status = 0;
            encodeHeader(ret, raw);
            if (sendAll(fd, raw) != IoResult::ok) return;
            continue;
        }
        if (h->command != CMD_SUBMIT) return;  // a reply sent to the server
        if (h->direction > DIR_IN || h->transferBufferLength > MAX_TRANSFER_LENGTH) return;

        const bool in = h->direction == DIR_IN;
        data.assign(h->transferBufferLength, 0);
        if (!in && readExact(fd, data) != IoResult::ok) return;

        UsbStatus status = UsbStatus::invalid;
        size_t transferred = 0;
        if (h->ep == 0) {
            if (windrvr::setupIn(h->setup) == in && windrvr::setupLength(h->setup) == data.size())
                status = scope.control(h->setup, data, 0, transferred);
        } else if (h->ep == (sim::BULK_IN_ENDPOINT & 0x0F) && in) {
            status = scope.bulkIn(sim::BULK_IN_ENDPOINT, data, 0, transferred);
        } else {
            status = UsbStatus::stall;  // no such endpoint
        }
        if (status != UsbStatus::ok) transferred = 0;
        if (transferred > data.size()) transferred = data.size();

        Header ret;
        ret.command = RET_SUBMIT;
        ret.seqnum = h->seqnum;
        ret.status = errnoStatus(status);
        ret.actualLength = uint32_t(transferred);
        ret.numberOfPackets = NOT_ISOCHRONOUS;
        encodeHeader(ret, raw);

        if (d_trace) {
            std::span<const uint8_t> shown(data.data(), in ? transferred : data.size());
            // bulk transfers have no setup stage: their 8 bytes show as zero
            trace(sim::traceLine(uint8_t(h->ep | (in ? 0x80 : 0)), h->ep == 0 ? h->setup : UsbSetup{},
                                 shown, status));
        }

        std::vector<uint8_t> reply(raw.begin(), raw.end());
        if (in) reply.insert(reply.end(), data.begin(), data.begin() + long(transferred));
        if (sendAll(fd, reply) != IoResult::ok) return;
        if (status == UsbStatus::gone || scope.unplugged()) return;  // the cable is out
    }
}

}  // namespace vscope
