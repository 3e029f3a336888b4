// A TCP relay that holds each direction's bytes for a set time before it
// passes them on: a network's round trip (half of it each way) between a
// client and a server on this machine, for the benchmarks of updates over
// USB/IP. Each connection accepted is relayed to the upstream server on a
// connection of its own; a side that closes is closed on the other once
// what it sent has gone through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/usbip/socket.h"

namespace bench {

class DelayRelay {
public:
    // Listens on 127.0.0.1 (`port` 0: any free port) for connections to
    // relay to upstreamHost:upstreamPort, each byte held `oneWay` in each
    // direction.
    DelayRelay(std::string upstreamHost, uint16_t upstreamPort, std::chrono::microseconds oneWay,
               uint16_t port = 0);
    // Closes the listener and every connection, and joins the threads.
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // False with a reason when it could not listen.
    bool listening(std::string& error) const;
    uint16_t port() const;

private:
    void acceptLoop();
    void relay(usbip::Fd client);

    std::string d_host;
    uint16_t d_upstreamPort;
    std::chrono::microseconds d_oneWay;
    std::string d_error;
    usbip::Fd d_listener;
    std::atomic<bool> d_stopping{false};
    std::mutex d_mutex;
    std::list<std::thread> d_threads;
    std::thread d_accept;
};

}  // namespace bench
