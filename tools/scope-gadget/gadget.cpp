#include "tools/scope-gadget/gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tools/scope-gadget/gadgetfs.h"

namespace gadget {

using usb::UsbSetup;
using usb::UsbStatus;

namespace {

constexpr long GADGETFS_MAGIC = 0xaee71ee7;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

// The name gadgetfs gives a controller's file: the controller's own name,
// less the instance number a platform device carries ("dummy_udc.0").
std::vector<std::string> controllerFileNames(const std::string& udc) {
    std::vector<std::string> names{udc};
    const size_t dot = udc.rfind('.');
    if (dot != std::string::npos && dot + 1 < udc.size() &&
        std::all_of(udc.begin() + long(dot) + 1, udc.end(), [](char c) { return c >= '0' && c <= '9'; }))
        names.push_back(udc.substr(0, dot));
    return names;
}

// An endpoint file that can carry bulk IN 0x82: the controller's second IN
// endpoint by name, else any IN endpoint that is not limited to another
// transfer type.
std::string bulkInFile(const std::vector<std::string>& names, const std::string& ep0) {
    std::vector<std::string> in;
    for (const std::string& n : names) {
        if (n == ep0 || n.rfind("ep", 0) != 0 || n.find("in") == std::string::npos) continue;
        const bool typed = n.find('-') != std::string::npos;
        if (typed && n.find("bulk") == std::string::npos) continue;
        in.push_back(n);
    }
    for (const std::string& n : in)
        if (n.rfind("ep2in", 0) == 0) return n;
    return in.empty() ? "" : in.front();
}

std::string why(int error) { return std::strerror(error); }

// Time enough for a host to take an answer on ep0.
constexpr std::chrono::milliseconds ANSWER_TAKEN{50};

// A write on an endpoint file waits until the host reads; this signal,
// caught by a handler that does nothing, ends the wait with EINTR. (SIGUSR1
// is the user's: it power-cycles the device.)
constexpr int WAKE_SIGNAL = SIGUSR2;
void ignoreWake(int) {}

// The next signal on a signalfd; 0 when none could be read.
int nextSignal(int signalFd) {
    signalfd_siginfo info{};
    return ::read(signalFd, &info, sizeof info) == ssize_t(sizeof info) ? int(info.ssi_signo) : 0;
}

}  // namespace

Gadget::Gadget(sim::Scope& scope, Options options) : d_scope(scope), d_options(std::move(options)) {}

Gadget::~Gadget() {
    disconnect();
}

bool Gadget::find(std::string& error) {
    const std::vector<std::string> udcs = entries(d_options.udcClassDir);
    if (udcs.empty()) {
        error = "no USB device controller in " + d_options.udcClassDir +
                ": this machine needs one (a board's device port, or `modprobe dummy_hcd` for a "
                "virtual one)";
        return false;
    }
    if (d_options.udc.empty()) {
        if (udcs.size() > 1) {
            error = "several USB device controllers (" + joined(udcs) + "): choose one with --udc";
            return false;
        }
        d_udc = udcs.front();
    } else {
        if (std::find(udcs.begin(), udcs.end(), d_options.udc) == udcs.end()) {
            error = "no USB device controller " + d_options.udc + " in " + d_options.udcClassDir +
                    " (there: " + joined(udcs) + ")";
            return false;
        }
        d_udc = d_options.udc;
    }

    struct statfs fs {};
    if (::statfs(d_options.gadgetfsDir.c_str(), &fs) != 0 || fs.f_type != GADGETFS_MAGIC) {
        error = "gadgetfs is not mounted on " + d_options.gadgetfsDir +
                ": `modprobe gadgetfs; mkdir -p " + d_options.gadgetfsDir +
                "; mount -t gadgetfs gadgetfs " + d_options.gadgetfsDir + "` (as root)";
        return false;
    }
    const std::vector<std::string> files = entries(d_options.gadgetfsDir);
    for (const std::string& name : controllerFileNames(d_udc))
        if (std::find(files.begin(), files.end(), name) != files.end()) d_ep0Name = name;
    if (d_ep0Name.empty()) {
        error = "gadgetfs on " + d_options.gadgetfsDir + " serves no controller " + d_udc +
                " (it took the first free one when it was mounted; there: " + joined(files) + ")";
        return false;
    }
    return true;
}

Fd Gadget::openFile(const std::string& name, int& error) const {
    if (d_open) return d_open(name, error);
    Fd fd(::open((d_options.gadgetfsDir + "/" + name).c_str(), O_RDWR | O_CLOEXEC));
    error = fd ? 0 : errno;
    return fd;
}

bool Gadget::bind(std::string& error) {
    const std::string ep0Path = d_options.gadgetfsDir + "/" + d_ep0Name;
    int e = 0;
    d_ep0 = openFile(d_ep0Name, e);
    if (!d_ep0) {
        if (e == EACCES || e == EPERM)
            error = "cannot open " + ep0Path + ": " + why(e) + "; run scope-gadget as root";
        else if (e == EBUSY)
            error = ep0Path + " is in use: another gadget program serves this controller";
        else
            error = "cannot open " + ep0Path + ": " + why(e);
        return false;
    }

    const std::vector<uint8_t> device = d_scope.deviceDescriptor();
    const std::vector<uint8_t> record =
        deviceRecord(d_scope.configurationDescriptor(sim::Speed::full),
                     d_scope.configurationDescriptor(sim::Speed::high), device);
    if (::write(d_ep0.get(), record.data(), record.size()) != ssize_t(record.size())) {
        e = errno;
        error = "the controller " + d_udc + " did not take the device: " + why(e) +
                (e == EBUSY ? " (another gadget is bound to it)" : "");
        d_ep0.reset();
        return false;
    }
    d_stopping = false;

    if (!d_options.traceFile.empty() && !d_trace.on() && !d_trace.open(d_options.traceFile, error)) {
        d_ep0.reset();
        return false;
    }
    return true;
}

bool Gadget::start(std::string& error) { return find(error) && bind(error); }

bool Gadget::run(int signalFd, std::string& error) {
    std::array<uint8_t, event::SIZE * 4> buffer{};
    bool stop = false;
    while (!stop) {
        if (d_cycleDue) {
            d_cycleDue = false;
            if (!powerCycle(signalFd, stop, error)) return false;
            continue;
        }
        // Unplugged, or gone after a failure: the program ends.
        if (!d_ep0 && !d_wouldNotStart) break;
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {d_ep0 ? d_ep0.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            error = "poll: " + why(errno);
            return false;
        }
        if (fds[0].revents != 0) {
            const int signal = nextSignal(signalFd);
            if (signal == SIGUSR1)
                d_cycleDue = !d_wouldNotStart;  // a device that would not start stays off
            else if (signal != 0)
                stop = true;
            continue;
        }
        if (fds[1].revents == 0) continue;
        const ssize_t n = ::read(d_ep0.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // EIDRM: a request was given up by the host before it was read.
            if (errno == EINTR || errno == EAGAIN || errno == EIDRM) continue;
            error = "reading events of " + d_options.gadgetfsDir + "/" + d_ep0Name + ": " + why(errno);
            return false;
        }
        for (size_t at = 0; at + event::SIZE <= size_t(n) && d_ep0 && !d_cycleDue; at += event::SIZE) {
            const std::optional<Event> e =
                decodeEvent(std::span<const uint8_t, event::SIZE>(buffer.data() + at, event::SIZE));
            if (e && e->type == EventType::setup) onSetup(e->setup);
        }
    }
    disconnect();
    return true;
}

bool Gadget::powerCycle(int signalFd, bool& stop, std::string& error) {
    disconnect();  // the host sees the device leave
    d_scope.powerOff();
    const auto on = std::chrono::steady_clock::now() + d_options.powerOffTime;
    for (auto now = std::chrono::steady_clock::now(); now < on; now = std::chrono::steady_clock::now()) {
        pollfd p{signalFd, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(on - now);
        // A stop signal ends the program while the device is off; SIGUSR1
        // changes nothing, the power cycle is under way already.
        if (::poll(&p, 1, int(left.count())) > 0) {
            const int signal = nextSignal(signalFd);
            if (signal != 0 && signal != SIGUSR1) {
                stop = true;
                return true;
            }
        }
    }
    const sim::BootResult boot = d_scope.powerOn();
    if (!boot.started) {
        std::fprintf(stderr, "scope-gadget: %s; it stays off until the program ends\n",
                     sim::bootFailureText(boot).c_str());
        d_wouldNotStart = true;
        return true;
    }
    if (!bind(error)) return false;
    std::printf("scope-gadget: power-cycled, back as %04x:%04x on %s\n", boot.header.vendorId,
                boot.header.productId, d_udc.c_str());
    std::fflush(stdout);
    return true;
}

void Gadget::onSetup(const UsbSetup& asked) {
    const auto arrived = std::chrono::steady_clock::now();
    UsbSetup setup = asked;
    const bool in = usb::setupIn(setup);
    const uint16_t length = usb::setupLength(setup);
    std::vector<uint8_t> data(length);
    const int ep0 = d_ep0.get();
    uint8_t none = 0;

    if (!in && length > 0) {
        // gadgetfs took this data stage before the event, and the controller
        // acknowledged it: the host counts the request as done already.
        const ssize_t n = ::read(ep0, data.data(), data.size());
        if (n < 0) {
            std::fprintf(stderr,
                         "scope-gadget: the data of a request the host saw answered was lost (%s): "
                         "its next request came first\n",
                         why(errno).c_str());
            d_trace.write(0x00, setup, {}, UsbStatus::io);
            return;
        }
        data.resize(size_t(n));
        usb::setSetupLength(setup, uint16_t(n));
    }

    size_t transferred = 0;
    const UsbStatus status = d_scope.control(setup, data, 0, transferred);
    if ((in || length == 0) && d_options.latency.count() > 0) sim::holdUntil(arrived + d_options.latency);
    if (in) {
        // A read during an IN request stalls it.
        if (status == UsbStatus::ok)
            (void)!::write(ep0, data.data(), transferred);
        else
            (void)!::read(ep0, &none, 0);
    } else if (length == 0) {
        // A zero read is the status stage; a write during it stalls.
        if (status == UsbStatus::ok)
            (void)!::read(ep0, &none, 0);
        else
            (void)!::write(ep0, &none, 0);
    }
    d_lastAnswer = std::chrono::steady_clock::now();
    // An OUT request with data cannot be stalled here any more: where the
    // model refused it, the host saw it answered, as from a device that
    // takes its data before looking at it. The trace tells.
    d_trace.write(in ? 0x80 : 0x00, setup,
                  std::span<const uint8_t>(data.data(), in ? transferred : data.size()), status);

    if (status == UsbStatus::ok && !in && usb::setupRequest(setup) == usb::SET_CONFIGURATION &&
        usb::setupValue(setup) != 0)
        enableBulk();
    // A write the EEPROM file did not take, after the host was told it was
    // done: the device leaves the bus, so that the host's next request
    // fails instead of the update ending as if all was written.
    if (!in && length > 0 && status == UsbStatus::io) {
        std::fprintf(stderr, "scope-gadget: a write was acknowledged but not kept (the EEPROM file "
                             "failed); the device leaves the bus\n");
        disconnect();
    }
    if (status == UsbStatus::gone) disconnect();
    if (d_options.unplugAfter >= 0 && d_scope.transferCount() >= d_options.unplugAfter) {
        d_unplugged = true;
        disconnect();
    }
    if (d_ep0 && d_options.powerCycleAfter >= 0 &&
        d_scope.transfersSinceStart() >= d_options.powerCycleAfter)
        d_cycleDue = true;
}

void Gadget::enableBulk() {
    if (d_bulk) return;
    const std::string name = bulkInFile(entries(d_options.gadgetfsDir), d_ep0Name);
    const auto fullSpeed = findEndpoint(d_scope.configurationDescriptor(sim::Speed::full), sim::BULK_IN_ENDPOINT);
    const auto highSpeed = findEndpoint(d_scope.configurationDescriptor(sim::Speed::high), sim::BULK_IN_ENDPOINT);
    if (name.empty() || !fullSpeed || !highSpeed) {
        std::fprintf(stderr, "scope-gadget: the controller has no bulk IN endpoint; 0x82 is not served\n");
        return;
    }
    const std::string path = d_options.gadgetfsDir + "/" + name;
    int e = 0;
    Fd fd = openFile(name, e);
    const std::vector<uint8_t> record = endpointRecord(*fullSpeed, *highSpeed);
    if (fd && ::write(fd.get(), record.data(), record.size()) < 0) e = errno;
    if (!fd || e != 0) {
        std::fprintf(stderr, "scope-gadget: cannot enable %s: %s; 0x82 is not served\n", path.c_str(),
                     why(e).c_str());
        return;
    }
    struct sigaction wake {};
    wake.sa_handler = ignoreWake;  // no SA_RESTART: the write returns
    sigemptyset(&wake.sa_mask);
    sigaction(WAKE_SIGNAL, &wake, nullptr);
    d_bulk = std::move(fd);
    d_bulkDone = false;
    d_bulkThread = std::thread([this] {
        bulkLoop();
        d_bulkDone = true;
    });
}

// Each write waits until the host has read it; the model's bytes for the
// next read are taken once the one before has gone out.
void Gadget::bulkLoop() {
    const int fd = d_bulk.get();
    const size_t packet = 512;
    std::vector<uint8_t> data(packet);
    while (!d_stopping) {
        size_t n = 0;
        const UsbStatus status = d_scope.bulkIn(sim::BULK_IN_ENDPOINT, data, 0, n);
        if (status == UsbStatus::gone) return;
        if (status != UsbStatus::ok) {
            uint8_t none = 0;
            (void)!::read(fd, &none, 0);  // halts the endpoint
            d_trace.write(sim::BULK_IN_ENDPOINT, {}, {}, status);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        for (;;) {
            if (::write(fd, data.data(), n) >= 0) break;
            if (d_stopping) return;
            // not configured now (a reset, a disconnect): the host reads it later
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        d_trace.write(sim::BULK_IN_ENDPOINT, {}, std::span<const uint8_t>(data.data(), n), status);
    }
}

void Gadget::disconnect() {
    // Taking the device off the bus frees ep0's request even while it is
    // still queued for the host, which crashes the kernel (dummy_hcd, Linux
    // 6.1): the last answer is given a moment to be taken, or until the
    // host's next request shows that it was.
    if (d_ep0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(d_lastAnswer + ANSWER_TAKEN -
                                                                       std::chrono::steady_clock::now());
        pollfd p{d_ep0.get(), POLLIN, 0};
        if (left.count() > 0) (void)::poll(&p, 1, int(left.count()));
    }
    d_stopping = true;
    // The bulk endpoint first: gadgetfs takes the device off the bus only
    // once no write on an endpoint file is waiting.
    if (d_bulkThread.joinable()) {
        while (!d_bulkDone) {
            pthread_kill(d_bulkThread.native_handle(), WAKE_SIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        d_bulkThread.join();
    }
    d_bulk.reset();
    d_ep0.reset();  // the device leaves the bus
}

}  // namespace gadget
