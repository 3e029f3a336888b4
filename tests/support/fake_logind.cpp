/*
 * Runs a private dbus-daemon as a child process, points DBUS_SYSTEM_BUS_ADDRESS at it, and can
 * serve a login1 Manager with an Inhibit method on a thread. Each Inhibit call is recorded. Unless
 * told to refuse, it returns the write end of a fresh pipe while State keeps the read end, so
 * locksHeld can tell from a hang-up whether the caller has closed its copy. The constructor waits
 * on a promise until the service owns its name. The destructor stops the loop, closes the kept
 * ends and restores the previous address.
 */
#include "tests/support/fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace test {

struct FakeLogind::State {
    Options options;
    ScratchDir dir;
    std::unique_ptr<ChildProcess> daemon;
    std::string address;
    std::string previousAddress;
    bool hadPrevious = false;

    mutable std::mutex mutex;
    std::vector<InhibitCall> calls;
    std::vector<int> lockEnds;  // our read ends of the locks handed out

    std::atomic<bool> stop{false};
    std::thread service;

    static int inhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* s = static_cast<State*>(userdata);
        const char *what, *who, *why, *mode;
        if (const int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode); r < 0) return r;
        {
            std::lock_guard lock(s->mutex);
            s->calls.push_back({what, who, why, mode});
        }
        // The call is recorded before a refusal, so calls() lists refused ones too.
        if (!s->options.refuse.empty())
            return sd_bus_error_set(error, s->options.refuse.c_str(), "Permission denied");
        // As logind does: the caller gets the write end of a pipe, and the
        // lock lasts until every copy of it is closed.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
        {
            std::lock_guard lock(s->mutex);
            s->lockEnds.push_back(ends[0]);
        }
        // The reply carries its own copy of the write end, so ours is closed at once and only the
        // caller's copies keep the lock.
        const int r = sd_bus_reply_method_return(m, "h", ends[1]);
        ::close(ends[1]);
        return r;
    }

    void serve(std::promise<void>& ready) {
        sd_bus* bus = nullptr;
        sd_bus_slot* slot = nullptr;
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &State::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        int r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
        if (r >= 0)
            r = sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", vtable, this);
        // Owning the well-known name lets clients that address org.freedesktop.login1 reach this
        // object.
        if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
        if (r < 0) {
            ready.set_exception(std::make_exception_ptr(std::runtime_error("fake logind: bus set-up failed")));
            sd_bus_flush_close_unref(bus);
            return;
        }
        ready.set_value();
        while (!stop) {
            r = sd_bus_process(bus, nullptr);
            if (r < 0) break;
            // When nothing is pending, it waits at most 50 ms (the argument is in microseconds),
            // so stop is checked regularly.
            if (r == 0) sd_bus_wait(bus, 50'000);
        }
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

FakeLogind::FakeLogind(Options options) : d(std::make_unique<State>()) {
    d->options = std::move(options);
    const std::string socket = (d->dir / "system_bus_socket").string();
    d->daemon = std::make_unique<ChildProcess>(
        DBUS_DAEMON, std::vector<std::string>{"--session", "--nofork", "--nopidfile",
                                              "--address=unix:path=" + socket, "--print-address=1"});
    d->address = d->daemon->readLine();
    if (d->address.empty()) throw std::runtime_error("fake logind: dbus-daemon did not start: " + d->daemon->errors());
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        d->hadPrevious = true;
        d->previousAddress = previous;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", d->address.c_str(), 1);
    if (!d->options.serve) return;
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    // ready lives in this frame; the constructor blocks on started until the thread has set it.
    d->service = std::thread([this, &ready] { d->serve(ready); });
    try {
        started.get();
    } catch (...) {
        // After a set-up failure the thread has already returned. Joining it before rethrowing
        // keeps the std::thread from being destroyed while still joinable.
        d->service.join();
        throw;
    }
}

FakeLogind::~FakeLogind() {
    d->stop = true;
    if (d->service.joinable()) d->service.join();
    for (int fd : d->lockEnds) ::close(fd);
    if (d->hadPrevious)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", d->previousAddress.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

const std::string& FakeLogind::address() const { return d->address; }

std::vector<InhibitCall> FakeLogind::calls() const {
    std::lock_guard lock(d->mutex);
    return d->calls;
}

bool FakeLogind::waitForLocksHeld(int count) const {
    // The answer's own copy of a lock goes a moment after it was sent.
    for (int i = 0; i < 500; ++i) {
        if (locksHeld() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int FakeLogind::locksHeld() const {
    std::lock_guard lock(d->mutex);
    int held = 0;
    for (int fd : d->lockEnds) {
        pollfd p{fd, POLLIN, 0};
        // Every write end closed: the read end hangs up.
        if (::poll(&p, 1, 0) == 0 || (p.revents & POLLHUP) == 0) ++held;
    }
    return held;
}

}  // namespace test
