/*
 * Takes a logind inhibitor lock by calling Inhibit on the system bus and keeps a duplicate of the
 * returned file descriptor as the lock. Each failure, from opening the bus to keeping the
 * descriptor, stops the constructor with d_fd at -1 and a reason in d_whyNot. release closes the
 * descriptor, and moves hand it over so that it is closed by one object only.
 */
#include "platform/logind/inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

namespace logind {
namespace {

// Two seconds, in the microseconds that sd-bus expects.
constexpr uint64_t CALL_TIMEOUT_US = 2'000'000;

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct Error {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~Error() { sd_bus_error_free(&e); }
};

// sd-bus reports errors as negative errno values: -2 gives "No such file or directory".
std::string errnoText(int negative) { return std::strerror(-negative); }

}  // namespace

InhibitRequest firmwareUpdateLock() {
    return {"sleep:shutdown:idle", "romwrite", "updating the oscilloscope's firmware", "block"};
}

Inhibitor::Inhibitor(const InhibitRequest& request) {
    sd_bus* raw = nullptr;
    // DBUS_SYSTEM_BUS_ADDRESS, when set, names another system bus.
    if (const int r = sd_bus_open_system(&raw); r < 0) {
        d_whyNot = "no system bus: " + errnoText(r);
        return;
    }
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), CALL_TIMEOUT_US);

    Error error;
    sd_bus_message* rawReply = nullptr;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit", &error.e,
                                     &rawReply, "ssss", request.what.c_str(), request.who.c_str(),
                                     request.why.c_str(), request.mode.c_str());
    std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
    // Missing-service errors mean logind is absent. Any other set error carries logind's message,
    // or at least its name; an unset error leaves only the return code.
    if (r < 0) {
        if (sd_bus_error_has_names(&error.e, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                   SD_BUS_ERROR_NAME_HAS_NO_OWNER))
            d_whyNot = "logind is not running";
        else if (sd_bus_error_is_set(&error.e))
            d_whyNot = std::string("refused by logind: ") +
                       (error.e.message ? error.e.message : error.e.name);
        else
            d_whyNot = "no answer from logind: " + errnoText(r);
        return;
    }
    int fd = -1;
    if (const int rr = sd_bus_message_read(reply.get(), "h", &fd); rr < 0) {
        d_whyNot = "logind's answer holds no lock: " + errnoText(rr);
        return;
    }
    // The descriptor belongs to the message, which goes now.
    d_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // fcntl reports through errno, which is positive, hence the negation.
    if (d_fd < 0) d_whyNot = "cannot keep the lock: " + errnoText(-errno);
}

Inhibitor::~Inhibitor() { release(); }

Inhibitor::Inhibitor(Inhibitor&& other) noexcept
    : d_fd(std::exchange(other.d_fd, -1)), d_whyNot(std::move(other.d_whyNot)) {}

Inhibitor& Inhibitor::operator=(Inhibitor&& other) noexcept {
    if (this != &other) {
        release();
        d_fd = std::exchange(other.d_fd, -1);
        d_whyNot = std::move(other.d_whyNot);
    }
    return *this;
}

void Inhibitor::release() {
    if (d_fd >= 0) ::close(d_fd);
    d_fd = -1;
}

}  // namespace logind
