// The USB/IP bus against a server whose every byte is the input's: the
// first connection (the device list) gets the input's first part, the
// second (the import and the device's traffic) the rest; then each is shut
// for sending. The bus scans, attaches the first oscilloscope found and
// makes the transfers a program makes. No answer may make it write past a
// caller's buffer, report more bytes than asked for, or hang.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/usbip/socket.h"
#include "platform/windrvr/bus_usbip.h"
#include "tests/fuzz/targets.h"

namespace fuzz {
namespace {

using namespace std::chrono_literals;
using usb::UsbStatus;

// Serves the parts, one connection each in turn, until the listener is shut.
void serveParts(int listener, std::vector<std::span<const uint8_t>> parts) {
    for (size_t next = 0;; ++next) {
        usbip::Fd fd(::accept(listener, nullptr, nullptr));
        if (!fd) return;
        if (next < parts.size()) usbip::sendAll(fd.get(), parts[next]);
        ::shutdown(fd.get(), SHUT_WR);
        // Whatever the bus sends is taken until it lets the connection go.
        std::vector<uint8_t> sink(4096);
        for (;;) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) broken("the bus kept a connection it had no use for");
            const ssize_t n = ::recv(fd.get(), sink.data(), sink.size(), 0);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }
}

void checkMoved(UsbStatus status, size_t moved, size_t asked) {
    if (moved > asked) broken("the bus reported more bytes than were asked for");
    if (status != UsbStatus::ok && moved != 0) broken("a failed transfer reported bytes moved");
}

}  // namespace

int usbipClient(const uint8_t* data, size_t size) {
    Input in(data, size);
    const size_t listLength = in.le16();
    const std::span<const uint8_t> list = in.take(listLength);
    const std::span<const uint8_t> device = in.take(in.left());

    std::string error;
    usbip::Fd listener = usbip::listenTcp("127.0.0.1", 0, error);
    if (!listener) broken(error.c_str());
    std::thread server(serveParts, listener.get(), std::vector{list, device});
    {
        windrvr::UsbipBus bus({{"127.0.0.1", usbip::localPort(listener.get())}});
        const auto found = bus.scan(0x0DA8, 0x0001);
        std::array<uint8_t, windrvr::DEVICE_INFO_SIZE> info{};
        if (!found.empty() && bus.attach(found[0].id, info) == UsbStatus::ok) {
            const uint32_t id = found[0].id;
            size_t moved = 0;
            // Exactly sized buffers: a byte beyond one is a sanitizer report.
            std::vector<uint8_t> one(1, 0x5A), block(64), bulk(512), none;
            UsbStatus s = bus.control(id, usb::makeSetup(0x40, 0xD1, 0x0123, 0, 1), one, 500, moved);
            checkMoved(s, moved, one.size());
            s = bus.control(id, usb::makeSetup(0xC0, 0xC7, 0x0040, 0, 64), block, 500, moved);
            checkMoved(s, moved, block.size());
            s = bus.bulkRead(id, 0x82, bulk, 0, moved);
            checkMoved(s, moved, bulk.size());
            bus.clearHalt(id, 0x82);
            s = bus.control(id, usb::makeSetup(0xC0, 0xC0, 0, 0, 1), one, 0, moved);
            checkMoved(s, moved, one.size());
            s = bus.control(id, usb::makeSetup(0x40, 0xD0, 0, 0, 0), none, 500, moved);
            checkMoved(s, moved, 0);
            // A queue with several in flight: its answers matched by seqnum,
            // each result once and in order, the count adding up.
            std::vector<uint8_t> two(1, 0xA5), first(64), second(64);
            const windrvr::ControlRequest queue[] = {
                {usb::makeSetup(0x40, 0xD1, 0x0001, 0, 0x40), one, 500},
                {usb::makeSetup(0xC0, 0xC7, 0x0001, 0, 0x40), first, 500},
                {usb::makeSetup(0x40, 0xD1, 0x0002, 0, 0x40), two, 500},
                {usb::makeSetup(0xC0, 0xC7, 0x0041, 0, 0x40), second, 500},
            };
            size_t handed = 0;
            const windrvr::QueueOutcome o = bus.controlQueue(
                id, queue, {{}, [&](size_t i, const windrvr::ControlResult& r) {
                                if (i != handed++) broken("a queue's results out of order");
                                checkMoved(r.status, r.moved, queue[i].data.size());
                            }});
            if (handed != o.sent || o.sent > std::size(queue)) broken("a queue's results do not match what it sent");
            if (o.failure && o.done < o.sent &&
                o.acknowledgedAfter + o.refusedAfter + o.unlinkedAfter + o.unknownAfter != o.sent - o.done - 1)
                broken("a queue's counts do not add up");
            bus.abort(id, 0x82);
            bus.reset(id);
            bus.detach(id);
        }
    }
    ::shutdown(listener.get(), SHUT_RDWR);
    server.join();
    return 0;
}

}  // namespace fuzz
