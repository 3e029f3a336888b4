/*
 * A listener on a loopback port picked by the system accepts connections on a thread of its own.
 * Each accepted connection gets a thread of its own that answers a device-list request directly
 * when one is set, or else runs the next queued script or the always script. The script queue, the
 * list reply, the connection count and the open-connection list are all shared under one mutex.
 * The free functions build protocol messages from literal bytes. serveFromModel answers
 * submissions from a simulated scope, and a spoil hook may alter, repeat, delay or withhold each
 * answer.
 */
#include "tests/support/usbip_script.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/usbip/protocol.h"

namespace test {

using namespace usbip;

// A listen failure is only a failed expectation, so construction goes on and the accept thread
// starts anyway.
ScriptServer::ScriptServer() {
    std::string error;
    d_listener = listenTcp("127.0.0.1", 0, error);
    EXPECT_TRUE(d_listener) << error;
    d_thread = std::thread([this] { run(); });
}

// Shutting the listener makes accept fail and ends run, so after this join no entries are added.
// The list is swapped out under the lock and joined outside it, because each finishing thread
// takes the mutex to mark its entry.
ScriptServer::~ScriptServer() {
    ::shutdown(d_listener.get(), SHUT_RDWR);
    d_thread.join();
    std::list<std::pair<int, std::thread>> open;
    {
        std::lock_guard lock(d_mutex);
        for (auto& [fd, thread] : d_open)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        open.swap(d_open);
    }
    for (auto& [fd, thread] : open) thread.join();
}

uint16_t ScriptServer::port() const { return localPort(d_listener.get()); }

size_t ScriptServer::connections() const {
    std::lock_guard lock(d_mutex);
    return d_accepted;
}

void ScriptServer::then(Script s) {
    std::lock_guard lock(d_mutex);
    d_scripts.push_back(std::move(s));
}

void ScriptServer::answerDeviceLists(Bytes reply) {
    std::lock_guard lock(d_mutex);
    d_listReply = std::move(reply);
}

void ScriptServer::always(Script s) {
    std::lock_guard lock(d_mutex);
    d_always = std::move(s);
}

void ScriptServer::run() {
    for (;;) {
        Fd fd(::accept(d_listener.get(), nullptr, nullptr));
        // An invalid descriptor, as after the destructor's shutdown, ends the accept loop.
        if (!fd) return;
        // The lock is held until the entry's thread is stored, so the new thread's final write to
        // entry.first has to wait for it. A std::list keeps entry's address stable as more
        // connections are appended.
        std::lock_guard lock(d_mutex);
        ++d_accepted;
        const int raw = fd.get();
        d_open.emplace_back(raw, std::thread());
        auto& entry = d_open.back();
        entry.second = std::thread([this, &entry, owned = std::make_shared<Fd>(std::move(fd))] {
            serve(std::move(*owned));
            std::lock_guard done(d_mutex);
            entry.first = -1;
        });
    }
}

void ScriptServer::serve(Fd fd) {
    // Copied under the lock, so the peeking below runs without holding it.
    std::optional<Bytes> listReply;
    {
        std::lock_guard lock(d_mutex);
        listReply = d_listReply;
    }
    if (listReply) {
        // Peeks at the operation: a device list is answered here.
        std::array<uint8_t, op::SIZE> head{};
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        ssize_t n = 0;
        while ((n = ::recv(fd.get(), head.data(), head.size(), MSG_PEEK)) >= 0 &&
               size_t(n) < head.size() && Clock::now() < deadline) {
            if (n == 0) return;
            pollfd p{fd.get(), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        // A device-list request has its peeked header consumed, gets the reply and is closed.
        // Anything else falls through to the scripts.
        if (n == ssize_t(head.size()) && loadBe16(head, op::CODE) == OP_REQ_DEVLIST) {
            receive(fd.get(), op::SIZE);
            sendAll(fd.get(), *listReply);
            return;
        }
    }
    Script s;
    {
        std::lock_guard lock(d_mutex);
        // A queued script comes first. The always script is copied so it can run for any number of
        // connections. With neither, the function returns and the connection closes.
        if (!d_scripts.empty()) {
            s = std::move(d_scripts.front());
            d_scripts.pop_front();
        } else if (d_always) {
            s = d_always;
        } else {
            return;  // not expected: closed at once
        }
    }
    s(fd.get());
}

// A short read only fails the expectation. The n-byte buffer is still returned, so the script goes
// on.
Bytes receive(int fd, size_t n) {
    Bytes b(n);
    EXPECT_EQ(readExact(fd, b, Clock::now() + std::chrono::seconds(5)), IoResult::ok);
    return b;
}

void send(int fd, const Bytes& b) { EXPECT_EQ(sendAll(fd, b), IoResult::ok); }

// The devnum field is written over the literal record afterwards. Vendor and product go
// big-endian: vendor 0x0DA8 becomes bytes 0D A8.
Bytes deviceRecord(const std::string& busid, uint32_t devnum, uint16_t vendor, uint16_t product) {
    Bytes r = concat({padded("/sys/devices/x/" + busid, 256), padded(busid, 32), hexBytes("00000001"),
                      hexBytes("00000000"), hexBytes("00000003"),
                      Bytes{uint8_t(vendor >> 8), uint8_t(vendor), uint8_t(product >> 8), uint8_t(product)},
                      hexBytes("0100 ff ff ff 01 01 01")});
    storeBe32(r, device::DEVNUM, devnum);
    return r;
}

Bytes oneScopeList() {
    return concat({hexBytes("0111 0005 00000000 00000001"), deviceRecord("1-1", 2, 0x0DA8, 0x0001),
                   hexBytes("ff000000")});
}

// Patches seqnum, status and actual into a literal header. Here actual may differ from
// data.size(), which lets a spoiled answer claim another length.
Bytes retSubmit(uint32_t seqnum, int32_t status, const Bytes& data, uint32_t actual) {
    Bytes h = hexBytes("00000003 00000000 00000000 00000000 00000000"
                       "00000000 00000000 00000000 ffffffff 00000000 0000000000000000");
    storeBe32(h, hdr::SEQNUM, seqnum);
    storeBe32(h, hdr::STATUS, uint32_t(status));
    storeBe32(h, hdr::ACTUAL_LENGTH, actual);
    return concat({h, data});
}

// Actual is the data's own size.
Bytes retSubmit(uint32_t seqnum, int32_t status, const Bytes& data) {
    return retSubmit(seqnum, status, data, uint32_t(data.size()));
}

Bytes retUnlink(uint32_t seqnum) {
    Bytes r = hexBytes("00000004 00000000 00000000 00000000 00000000 00000000"
                       "000000000000000000000000000000000000000000000000");
    storeBe32(r, hdr::SEQNUM, seqnum);
    return r;
}

const Bytes SCOPE_DEVICE_DESCRIPTOR = hexBytes("12010002ffffff40a80d0100000101020001");
const Bytes SCOPE_CONFIGURATION = hexBytes("0902190001010080320904000001ffffff0007058202000200");

void listOneScope(int fd) {
    receive(fd, op::SIZE);
    send(fd, oneScopeList());
}

void acceptImport(int fd) {
    receive(fd, import_req::SIZE);
    send(fd, concat({hexBytes("0111 0003 00000000"), deviceRecord("1-1", 2, 0x0DA8, 0x0001)}));
}

// The header's setup bytes give the request (byte 1), the descriptor type (byte 3) and wLength
// (bytes 6–7, little-endian). GET_DESCRIPTOR gets the device descriptor for type 1 and the
// configuration otherwise, cut to wLength: a wLength of 9 returns the first 9 bytes. Any other
// request gets an empty success.
void answerEnumeration(int fd) {
    const Bytes h = receive(fd, hdr::SIZE);
    const uint32_t seq = loadBe32(h, hdr::SEQNUM);
    const uint8_t request = h[hdr::SETUP + 1];
    const uint8_t type = h[hdr::SETUP + 3];
    const uint16_t length = uint16_t(h[hdr::SETUP + 6] | (h[hdr::SETUP + 7] << 8));
    if (request == 0x06) {
        Bytes d = type == 1 ? SCOPE_DEVICE_DESCRIPTOR : SCOPE_CONFIGURATION;
        d.resize(std::min<size_t>(d.size(), length));
        send(fd, retSubmit(seq, 0, d));
    } else {
        send(fd, retSubmit(seq, 0, {}, 0));
    }
}

// Reads exactly four submissions after the import; a client sending more or fewer leaves this
// script out of step.
void importAndEnumerate(int fd) {
    acceptImport(fd);
    for (int i = 0; i < 4; ++i) answerEnumeration(fd);
}

namespace {

// The status field carries negative Linux errno values.
int32_t linuxStatus(usb::UsbStatus s) {
    switch (s) {
    case usb::UsbStatus::ok: return 0;
    case usb::UsbStatus::stall: return -32;     // EPIPE
    case usb::UsbStatus::timeout: return -110;  // ETIMEDOUT
    case usb::UsbStatus::gone: return -108;     // ESHUTDOWN
    default: return -71;                        // EPROTO
    }
}

}  // namespace

// Returns once recv reports close or an error. Nothing is ever sent.
void drain(int fd) {
    Bytes sink(4096);
    while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
    }
}

void serveFromModel(int fd, sim::Scope& scope, const Spoil& spoil) {
    std::optional<Bytes> held;  // an answer that goes after the next one
    // number also advances on unlinks and held answers, so Request::number counts every command
    // read on the connection.
    for (size_t number = 1;; ++number) {
        Bytes h(hdr::SIZE);
        if (readExact(fd, h) != IoResult::ok) return;
        const uint32_t command = loadBe32(h, hdr::COMMAND);
        if (command == CMD_UNLINK) {
            // What was unlinked has been answered already here (or never will be).
            if (sendAll(fd, retUnlink(loadBe32(h, hdr::SEQNUM))) != IoResult::ok) return;
            continue;
        }
        // Any command other than submit or unlink ends the connection.
        if (command != CMD_SUBMIT) return;
        Request request{number, loadBe32(h, hdr::EP), loadBe32(h, hdr::DIRECTION) == DIR_IN, {}};
        std::copy_n(h.begin() + hdr::SETUP, 8, request.setup.begin());
        // Sized from the header. An OUT transfer reads its payload into it; an IN transfer leaves
        // it for the scope to fill.
        Bytes data(loadBe32(h, hdr::TRANSFER_BUFFER_LENGTH));
        if (!request.in && readExact(fd, data) != IoResult::ok) return;

        size_t moved = 0;
        // Any nonzero endpoint is served as bulk IN 0x82, whichever endpoint the header named.
        const usb::UsbStatus status = request.ep == 0 ? scope.control(request.setup, data, 0, moved)
                                                      : scope.bulkIn(0x82, data, 0, moved);
        Answer answer;
        answer.seqnum = loadBe32(h, hdr::SEQNUM);
        answer.status = linuxStatus(status);
        // A failed transfer reports 0 bytes. An OUT answer carries no data, only its actual count.
        answer.actual = uint32_t(status == usb::UsbStatus::ok ? moved : 0);
        if (request.in) answer.data.assign(data.begin(), data.begin() + long(answer.actual));
        // The spoil hook runs last and may change any field, including actual without changing
        // data.
        if (spoil) spoil(request, answer);

        const Bytes bytes = retSubmit(answer.seqnum, answer.status, answer.data, answer.actual);
        switch (answer.how) {
        case Answer::whole:
            if (sendAll(fd, bytes) != IoResult::ok) return;
            break;
        case Answer::twice:
            if (sendAll(fd, bytes) != IoResult::ok || sendAll(fd, bytes) != IoResult::ok) return;
            break;
        // A second later before anything is sent replaces the answer already held.
        case Answer::later:
            held = bytes;
            continue;
        case Answer::drip:
            for (uint8_t b : bytes) {
                if (sendAll(fd, Bytes{b}) != IoResult::ok) return;
                std::this_thread::sleep_for(answer.interval);
            }
            break;
        // The held answer, if any, is never sent either.
        case Answer::never:
            drain(fd);
            return;
        case Answer::hangUp:
            return;
        }
        // A held answer follows the current one however that one went: whole, twice or dripped.
        if (held) {
            if (sendAll(fd, *held) != IoResult::ok) return;
            held.reset();
        }
    }
}

}  // namespace test
