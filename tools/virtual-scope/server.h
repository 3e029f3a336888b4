// USB/IP server exporting simulated oscilloscopes (sim::Scope). One thread
// accepts, and starts the devices whose power has come back; each
// connection gets a thread of its own that answers either a device list or
// an import followed by that device's URB traffic. Transfers on one
// connection are answered in order, one at a time; the devices of different
// connections are served at the same time. A device power-cycled leaves the
// bus as when unplugged (its importer's connection is closed, the device
// list leaves it out) and, once its off time is over, starts again from its
// EEPROM under the same bus id, or stays away when it cannot start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbip/protocol.h"
#include "platform/usbip/socket.h"
#include "simulator/scope.h"
#include "simulator/trace.h"

namespace vscope {

struct ServerOptions {
    std::string listenAddress = "127.0.0.1";
    uint16_t port = usbip::DEFAULT_PORT;  // 0: any free port
    std::string traceFile;                // one line per transfer when set
    // Connections served at once; a further one is closed at once.
    size_t maxClients = 64;
    // A client that stops must not hold its device from everyone else: one
    // that has sent no request for idleLimit loses the device to the next
    // client that asks to import it, and one that does not take an answer
    // (or finish a request) within sendLimit is dropped.
    std::chrono::milliseconds idleLimit{60'000};
    // Where the idle limit and the power cycles' off time are read from:
    // the steady clock, or a test's.
    std::function<usbip::Clock::time_point()> now = usbip::Clock::now;
    // A device power-cycles after this many transfers since it last started
    // (-1: only when asked), and is off for powerOffTime.
    long powerCycleAfter = -1;
    std::chrono::milliseconds powerOffTime{1000};
    std::chrono::milliseconds sendLimit{10'000};
    // A connection that has not sent its first request after this is closed.
    std::chrono::milliseconds requestLimit{10'000};
    // What the server has to say about itself (refused connections, no
    // more descriptors); one line each, without the newline.
    std::function<void(const std::string&)> log;
    // What the server tells of its devices (one came back from a power
    // cycle), one line each; on stdout unless set.
    std::function<void(const std::string&)> info;
    // Called from the accept thread when accepting fails for good.
    std::function<void(const std::string&)> onFatal;
};

class Server {
public:
    // The scopes stay the caller's and must outlive the server; scope i is
    // exported as bus id 1-(i+1).
    Server(std::vector<sim::Scope*> scopes, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; false with a one-line reason.
    bool start(std::string& error);
    // Closes the listener and every connection, and joins the threads.
    void stop();
    uint16_t port() const { return d_port; }
    // Whether the address bound reaches this machine only (127.0.0.0/8,
    // ::1), whatever way it was named.
    bool loopbackOnly() const { return d_loopbackOnly; }
    size_t connections();  // open now

    // The device's power goes off now (its importer loses it) and comes back
    // after the off time. One off already, or gone for good, is left as it is.
    void powerCycle(size_t index);
    void powerCycleAll();

    static std::string busid(size_t index) { return "1-" + std::to_string(index + 1); }

private:
    struct Connection {
        usbip::Fd fd;  // closed by its thread when it ends
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    // Serves one accepted socket on a thread of its own, unless the
    // connection limit or the system refuses one.
    void admit(usbip::Fd fd);
    void serve(Connection& c);
    void serveDevice(int fd, size_t index);
    usbip::Device record(size_t index) const;
    void reapFinished();
    // Starts each device whose off time is over; the milliseconds until the
    // next is due (at most the reaping interval).
    int startDevicesDue();
    // Logs `line` the first time `once` is seen unset.
    void say(std::atomic<bool>& once, const std::string& line);

    std::vector<sim::Scope*> d_scopes;
    ServerOptions d_options;
    usbip::Fd d_listener;
    uint16_t d_port = 0;
    bool d_loopbackOnly = false;
    std::thread d_acceptThread;
    std::atomic<bool> d_stopping{false};
    std::atomic<bool> d_saidFull{false}, d_saidNoThread{false}, d_saidNoDescriptor{false};

    std::mutex d_mutex;  // guards the lists below and the sockets' closing
    std::list<std::unique_ptr<Connection>> d_connections;
    // One per scope: the connection that imported it, if one has.
    struct Holder {
        int fd = -1;
        usbip::Clock::time_point lastRequest;
        bool held() const { return fd >= 0; }
    };
    std::vector<Holder> d_holders;
    std::condition_variable d_released;
    // One per scope: when it is to start again, while it is off.
    std::vector<std::optional<usbip::Clock::time_point>> d_startAt;
    sim::TraceFile d_trace;
};

}  // namespace vscope
