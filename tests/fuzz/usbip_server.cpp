// One client connection to the USB/IP server per input: the input is sent
// as the client's bytes while every answer is read; then the client stops
// sending. The server must answer without crashing and close the
// connection, whatever it was sent.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/usbip/socket.h"
#include "tests/fuzz/targets.h"
#include "tools/virtual-scope/server.h"

namespace fuzz {
namespace {

using namespace std::chrono_literals;

// Long enough for any answer the server owes; a connection still open
// after it has been wedged.
constexpr auto CLOSE_LIMIT = 5s;

struct Served {
    // Both products, so that bus ids and both descriptors are reached.
    sim::Scope first{0x0001}, second{0x0011};
    std::unique_ptr<vscope::Server> server;

    Served() {
        vscope::ServerOptions options;
        options.port = 0;
        options.requestLimit = 2s;
        options.sendLimit = 2s;
        options.log = [](const std::string&) {};
        server = std::make_unique<vscope::Server>(std::vector<sim::Scope*>{&first, &second}, options);
        std::string error;
        if (!server->start(error)) broken(error.c_str());
    }
};

// Started once and never stopped: it serves every input of the run.
Served& served() {
    static Served* s = new Served;
    return *s;
}

}  // namespace

int usbipServer(const uint8_t* data, size_t size) {
    Served& s = served();
    // Every input meets the same EEPROM.
    std::array<uint8_t, sim::EEPROM_SIZE> erased;
    erased.fill(0xFF);
    s.first.setEeprom(erased);
    s.second.setEeprom(erased);

    std::string reason;
    usbip::Fd fd = usbip::connectTcp("127.0.0.1", s.server->port(), 2s, reason);
    if (!fd) broken(("no connection to the server: " + reason).c_str());
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

    const auto deadline = usbip::Clock::now() + CLOSE_LIMIT;
    size_t sent = 0;
    bool finished = false;  // everything sent, and the sending side shut
    std::vector<uint8_t> answer(1 << 16);
    for (;;) {
        if (!finished && sent == size) {
            ::shutdown(fd.get(), SHUT_WR);
            finished = true;
        }
        pollfd p{fd.get(), short(POLLIN | (finished ? 0 : POLLOUT)), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - usbip::Clock::now());
        if (left.count() <= 0) broken("the server kept a finished client's connection open");
        if (::poll(&p, 1, int(left.count())) < 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd.get(), answer.data(), answer.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // closed by the server
        }
        if (!finished && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd.get(), data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) finished = true;  // it closed first
        }
    }
    return 0;
}

}  // namespace fuzz
