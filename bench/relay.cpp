/*
 * Relays each accepted loopback connection to an upstream TCP server, holding every chunk read in
 * either direction for the one-way delay before sending it on. The constructor opens the listener
 * and starts the accept thread. Each accepted client gets its own thread running relay, which
 * connects upstream and moves both directions through one ppoll loop. d_stopping is set by the
 * destructor, ends the accept loop and is checked by each relay loop on every pass.
 */
#include "bench/relay.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

namespace bench {

using usbip::Clock;

DelayRelay::DelayRelay(std::string upstreamHost, uint16_t upstreamPort,
                       std::chrono::microseconds oneWay, uint16_t port)
    : d_host(std::move(upstreamHost)), d_upstreamPort(upstreamPort), d_oneWay(oneWay) {
    d_listener = usbip::listenTcp("127.0.0.1", port, d_error);
    // The accept thread starts only when the listener opened; otherwise listening() reports
    // d_error.
    if (d_listener) d_accept = std::thread([this] { acceptLoop(); });
}

DelayRelay::~DelayRelay() {
    d_stopping = true;
    // Shutting the listener down makes the blocked accept4 fail, so acceptLoop sees d_stopping and
    // returns and the join can finish.
    if (d_listener) ::shutdown(d_listener.get(), SHUT_RDWR);
    if (d_accept.joinable()) d_accept.join();
    std::lock_guard lock(d_mutex);
    // Joined only after the accept thread has ended, so no thread is added to the list meanwhile.
    for (std::thread& t : d_threads) t.join();
}

bool DelayRelay::listening(std::string& error) const {
    error = d_error;
    return bool(d_listener);
}

uint16_t DelayRelay::port() const { return usbip::localPort(d_listener.get()); }

void DelayRelay::acceptLoop() {
    for (;;) {
        usbip::Fd client(::accept4(d_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            // EINTR and ECONNABORTED fail just this call and are retried; any other error ends
            // accepting.
            if (d_stopping || (errno != EINTR && errno != ECONNABORTED)) return;
            continue;
        }
        usbip::setNoDelay(client.get());
        std::lock_guard lock(d_mutex);
        d_threads.emplace_back([this, c = std::make_shared<usbip::Fd>(std::move(client))] {
            relay(std::move(*c));
        });
    }
}

namespace {

// One direction: what has been read from `from`, each piece due at `to`
// once its time has come.
struct Direction {
    int from = -1, to = -1;
    struct Piece {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    std::deque<Piece> held;
    bool ended = false;   // `from` has closed; `to` is closed once `held` is through
    bool closed = false;  // ... and so it was
};

}  // namespace

void DelayRelay::relay(usbip::Fd client) {
    std::string reason;
    usbip::Fd upstream = usbip::connectTcp(d_host, d_upstreamPort, std::chrono::seconds(2), reason);
    if (!upstream) return;
    Direction ways[2];
    // ways[0] carries the client's bytes upstream, ways[1] the upstream's bytes back.
    ways[0].from = ways[1].to = client.get();
    ways[0].to = ways[1].from = upstream.get();
    std::vector<uint8_t> buffer(1 << 16);
    while (!d_stopping && !(ways[0].closed && ways[1].closed)) {
        // Wait for bytes, or for the next piece that is due.
        Clock::time_point next = Clock::time_point::max();
        for (const Direction& d : ways)
            if (!d.held.empty()) next = std::min(next, d.held.front().due);
        // A side that has ended is not polled: its hang-up would wake the
        // wait at once, again and again.
        pollfd p[2] = {{ways[0].ended ? -1 : ways[0].from, POLLIN, 0},
                       {ways[1].ended ? -1 : ways[1].from, POLLIN, 0}};
        timespec wait{0, 100'000'000};  // the stop is looked at now and then
        if (next != Clock::time_point::max()) {
            // A front piece due in 3 ms shortens the wait to 3 ms; an overdue one clamps to zero,
            // so ppoll returns at once.
            const auto left = std::max(next - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            if (ns < 100'000'000) wait = {0, long(ns)};
        }
        if (::ppoll(p, 2, &wait, nullptr) < 0 && errno != EINTR) return;
        for (int i = 0; i < 2; ++i) {
            Direction& d = ways[i];
            if (d.ended || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::recv(d.from, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // With a 20 ms round trip (10 ms one way), bytes read now leave 10 ms later.
            if (n > 0)
                d.held.push_back({Clock::now() + d_oneWay, {buffer.begin(), buffer.begin() + n}});
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                d.ended = true;
        }
        const auto now = Clock::now();
        for (Direction& d : ways) {
            while (!d.held.empty() && d.held.front().due <= now) {
                if (usbip::sendAll(d.to, d.held.front().bytes) != usbip::IoResult::ok) return;
                d.held.pop_front();
            }
            // A half-close: the other direction keeps flowing until its own side ends.
            if (d.ended && d.held.empty() && !d.closed) {
                ::shutdown(d.to, SHUT_WR);
                d.closed = true;
            }
        }
    }
}

}  // namespace bench
