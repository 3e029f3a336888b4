// USB/IP server exporting simulated oscilloscopes (sim::Scope). One thread
// accepts; each connection gets a thread of its own that answers either a
// device list or an import followed by that device's URB traffic. Transfers
// on one connection are answered in order, one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbip/protocol.h"
#include "platform/usbip/socket.h"
#include "simulator/scope.h"

namespace vscope {

struct ServerOptions {
    std::string listenAddress = "127.0.0.1";
    uint16_t port = usbip::DEFAULT_PORT;  // 0: any free port
    std::string traceFile;                // one line per transfer when set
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

    static std::string busid(size_t index) { return "1-" + std::to_string(index + 1); }

private:
    struct Connection {
        usbip::Fd fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Connection& c);
    void serveDevice(int fd, size_t index);
    usbip::Device record(size_t index) const;
    void trace(const std::string& line);
    void reapFinished();

    std::vector<sim::Scope*> d_scopes;
    ServerOptions d_options;
    usbip::Fd d_listener;
    uint16_t d_port = 0;
    std::thread d_acceptThread;
    std::atomic<bool> d_stopping{false};

    std::mutex d_mutex;  // guards the lists below and the trace file
    std::list<std::unique_ptr<Connection>> d_connections;
    std::vector<bool> d_imported;  // one per scope: held by a connection
    std::condition_variable d_released;
    FILE* d_trace = nullptr;
};

}  // namespace vscope
