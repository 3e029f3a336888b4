#include "tools/virtual-scope/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace vscope {

using namespace usbip;
using sim::UsbSetup;
using sim::UsbStatus;

namespace {

// How long the accept loop waits before it tries again when the system has
// no descriptor or memory for a new connection, and how often it reaps.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};
constexpr int REAP_INTERVAL_MS = 200;

// "10 s", "0.3 s": a limit as the log names it.
std::string seconds(std::chrono::milliseconds limit) {
    char text[32];
    if (limit.count() % 1000 == 0)
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(limit.count() / 1000));
    else
        std::snprintf(text, sizeof text, "%.1f s", double(limit.count()) / 1000);
    return text;
}

// Whether a bound address reaches this machine only.
bool isLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

// Whether the peer of a connection has closed it (or it broke).
bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The device has gone from a client that may have further requests on
// their way. Closing with those unread would reset the connection, and the
// client's system would throw away the answers already sent to it; so this
// side stops sending and takes what still comes, until the client closes
// or a second has passed.
void leave(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    uint8_t sink[4096];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return;
        if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}

bool setSendLimit(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

Server::Server(std::vector<sim::Scope*> scopes, ServerOptions options)
    : d_scopes(std::move(scopes)),
      d_options(std::move(options)),
      d_holders(d_scopes.size()),
      d_startAt(d_scopes.size()) {
    if (!d_options.log)
        d_options.log = [](const std::string& line) {
            std::fprintf(stderr, "virtual-scope: %s\n", line.c_str());
        };
    if (!d_options.info)
        d_options.info = [](const std::string& line) {
            std::printf("virtual-scope: %s\n", line.c_str());
            std::fflush(stdout);
        };
    if (!d_options.now) d_options.now = Clock::now;
}

Server::~Server() { stop(); }

bool Server::start(std::string& error) {
    d_listener = listenTcp(d_options.listenAddress, d_options.port, error);
    if (!d_listener) return false;
    d_port = localPort(d_listener.get());
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    d_loopbackOnly = ::getsockname(d_listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
                     isLoopback(bound);
    if (!d_options.traceFile.empty() && !d_trace.open(d_options.traceFile, error)) {
        d_listener.reset();
        return false;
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
        for (auto& c : d_connections)
            if (c->fd) ::shutdown(c->fd.get(), SHUT_RDWR);
        connections.swap(d_connections);
    }
    for (auto& c : connections) c->thread.join();
    d_listener.reset();
    d_trace.close();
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

size_t Server::connections() {
    std::lock_guard lock(d_mutex);
    size_t open = 0;
    for (const auto& c : d_connections) open += c->done ? 0 : 1;
    return open;
}

void Server::say(std::atomic<bool>& once, const std::string& line) {
    if (!once.exchange(true)) d_options.log(line);
}

void Server::acceptLoop() {
    while (!d_stopping) {
        // Finished connections are reaped, and devices whose power came back
        // started, whether or not anyone connects.
        reapFinished();
        const int wait = startDevicesDue();
        pollfd p{d_listener.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (d_stopping) return;
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        const int fd = ready > 0 ? ::accept4(d_listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd >= 0) {
            admit(usbip::Fd(fd));
            continue;
        }
        if (d_stopping) return;
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EPROTO) continue;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // Out of descriptors or memory: what ends frees some; try again
            // later instead of spinning.
            say(d_saidNoDescriptor, "cannot accept a connection: " + errnoText(error) +
                                        "; waiting for connections to end");
            std::this_thread::sleep_for(ACCEPT_BACKOFF);
            continue;
        }
        const std::string line = "cannot accept connections any more: " + errnoText(error);
        d_options.log(line);
        if (d_options.onFatal) d_options.onFatal(line);
        return;
    }
}

void Server::admit(usbip::Fd fd) {
    setNoDelay(fd.get());
    setSendLimit(fd.get(), d_options.sendLimit);
    if (connections() >= d_options.maxClients) {
        say(d_saidFull, "serving " + std::to_string(d_options.maxClients) +
                            " connections already: further ones are closed at once");
        return;  // fd closes
    }
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    Connection& ref = *c;
    std::lock_guard lock(d_mutex);
    if (d_stopping) return;  // c closes the socket
    try {
        ref.thread = std::thread([this, &ref] {
            serve(ref);
            std::lock_guard done(d_mutex);
            ref.fd.reset();
            ref.done = true;
        });
    } catch (const std::system_error& e) {
        say(d_saidNoThread, std::string("cannot start a thread for a connection (") + e.what() +
                                "): such connections are closed at once");
        return;  // c closes the socket
    }
    d_connections.push_back(std::move(c));
}

void Server::powerCycle(size_t index) {
    std::lock_guard lock(d_mutex);
    if (d_stopping || index >= d_scopes.size() || !d_scopes[index]->powerOff()) return;
    // The importer loses the device as when the cable is pulled.
    if (d_holders[index].held()) ::shutdown(d_holders[index].fd, SHUT_RDWR);
    d_startAt[index] = d_options.now() + d_options.powerOffTime;
}

void Server::powerCycleAll() {
    for (size_t i = 0; i < d_scopes.size(); ++i) powerCycle(i);
}

int Server::startDevicesDue() {
    std::lock_guard lock(d_mutex);
    int wait = REAP_INTERVAL_MS;
    const Clock::time_point now = d_options.now();
    for (size_t i = 0; i < d_scopes.size(); ++i) {
        if (!d_startAt[i]) continue;
        if (now < *d_startAt[i]) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d_startAt[i] - now);
            wait = std::min(wait, int(left.count()));
            continue;
        }
        d_startAt[i].reset();
        const sim::BootResult boot = d_scopes[i]->powerOn();
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", boot.header.vendorId, boot.header.productId);
        if (boot.started)
            d_options.info(busid(i) + ": power-cycled, back as " + ids);
        else
            d_options.log(busid(i) + ": " + sim::bootFailureText(boot) +
                          "; it stays off until the program ends");
    }
    return wait;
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
    d.idVendor = usb::le16(dev, 8);
    d.idProduct = usb::le16(dev, 10);
    d.bcdDevice = usb::le16(dev, 12);
    d.deviceClass = dev.size() > 4 ? dev[4] : 0;
    d.deviceSubclass = dev.size() > 5 ? dev[5] : 0;
    d.deviceProtocol = dev.size() > 6 ? dev[6] : 0;
    d.numConfigurations = dev.size() > 17 ? dev[17] : 0;
    d.configurationValue = cfg.size() > 5 ? cfg[5] : 0;
    d.numInterfaces = cfg.size() > 4 ? cfg[4] : 0;
    d.speed = SPEED_FULL;
    // The interfaces (alternate setting 0) and, from the bulk packet size,
    // the speed; the configuration's own descriptor is neither.
    usb::walkDescriptors(cfg, [&d](std::span<const uint8_t> desc) {
        if (desc[1] == usb::DESC_INTERFACE && desc.size() >= 9 && desc[3] == 0)
            d.interfaces.push_back({desc[5], desc[6], desc[7]});
        if (desc[1] == usb::DESC_ENDPOINT && desc.size() >= 7 && usb::le16(desc, 4) > 64)
            d.speed = SPEED_HIGH;
    });
    return d;
}

void Server::serve(Connection& c) {
    const int fd = c.fd.get();
    const auto firstRequest = Clock::now() + d_options.requestLimit;
    std::array<uint8_t, op::SIZE> head{};
    if (readExact(fd, head, firstRequest) != IoResult::ok) return;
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
    if (readExact(fd, rawBusid, firstRequest) != IoResult::ok) return;
    const std::optional<std::string> wanted = decodeBusid(rawBusid);
    size_t index = d_scopes.size();
    if (wanted) {
        std::unique_lock lock(d_mutex);
        for (size_t i = 0; i < d_scopes.size(); ++i) {
            if (busid(i) != *wanted || d_scopes[i]->unplugged()) continue;
            // A holder whose connection has ended lets the device go now,
            // even while its thread still finishes an answer no one will
            // read; one that has sent nothing for the idle limit has left the
            // device behind (or stopped): it loses it to the one asking now.
            Holder& holder = d_holders[i];
            if (holder.held()) {
                const bool idle = d_options.now() - holder.lastRequest > d_options.idleLimit;
                if (idle || hungUp(holder.fd)) {
                    ::shutdown(holder.fd, SHUT_RDWR);
                    holder.fd = -1;
                }
                if (idle)
                    d_options.log(busid(i) + ": taken from a client that sent nothing for " +
                                  seconds(d_options.idleLimit));
            }
            // A client that let the device go and takes it again at once may
            // be quicker than this server noticing its old connection close.
            d_released.wait_for(lock, std::chrono::seconds(1),
                                [&] { return !holder.held() || d_stopping; });
            if (!holder.held() && !d_stopping) {
                holder = {fd, d_options.now()};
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
    if (d_holders[index].fd == fd) d_holders[index].fd = -1;  // unless it was taken from it
    d_released.notify_all();
}

void Server::serveDevice(int fd, size_t index) {
    sim::Scope& scope = *d_scopes[index];
    std::vector<uint8_t> data;
    // A client dropped for being too slow is told of in the log.
    auto slow = [&](IoResult r, const char* what) {
        if (r == IoResult::timeout)
            d_options.log(busid(index) + ": dropped a client that did not " + what + " within " +
                          seconds(d_options.sendLimit));
    };
    auto answer = [&](std::span<const uint8_t> bytes) {
        const IoResult r = sendAll(fd, bytes);
        slow(r, "take an answer");
        return r == IoResult::ok;
    };
    for (;;) {
        std::array<uint8_t, hdr::SIZE> raw{};
        // Once a request has begun, the rest of it follows in time.
        if (readExact(fd, raw) != IoResult::ok) return;
        const auto rest = Clock::now() + d_options.sendLimit;
        {
            std::lock_guard lock(d_mutex);
            if (d_holders[index].fd == fd) d_holders[index].lastRequest = d_options.now();
        }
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
            if (!answer(raw)) return;
            continue;
        }
        if (h->command != CMD_SUBMIT) return;  // a reply sent to the server
        if (h->direction > DIR_IN || h->transferBufferLength > MAX_TRANSFER_LENGTH) return;

        const bool in = h->direction == DIR_IN;
        data.assign(h->transferBufferLength, 0);
        if (!in) {
            const IoResult r = readExact(fd, data, rest);
            slow(r, "finish its request");
            if (r != IoResult::ok) return;
        }

        UsbStatus status = UsbStatus::invalid;
        size_t transferred = 0;
        if (h->ep == 0) {
            if (usb::setupIn(h->setup) == in && usb::setupLength(h->setup) == data.size())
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
        ret.status = urbStatusOf(status);
        ret.actualLength = uint32_t(transferred);
        ret.numberOfPackets = NOT_ISOCHRONOUS;
        encodeHeader(ret, raw);

        if (d_trace.on()) {
            std::span<const uint8_t> shown(data.data(), in ? transferred : data.size());
            // bulk transfers have no setup stage: their 8 bytes show as zero
            d_trace.write(uint8_t(h->ep | (in ? 0x80 : 0)), h->ep == 0 ? h->setup : UsbSetup{},
                          shown, status);
        }

        std::vector<uint8_t> reply(raw.begin(), raw.end());
        if (in) reply.insert(reply.end(), data.begin(), data.begin() + long(transferred));
        if (!answer(reply)) return;
        if (status == UsbStatus::gone || scope.unplugged()) {  // the cable is out
            leave(fd);
            return;
        }
        if (d_options.powerCycleAfter >= 0 && scope.transfersSinceStart() >= d_options.powerCycleAfter) {
            powerCycle(index);
            return;
        }
    }
}

}  // namespace vscope
