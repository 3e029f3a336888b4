/*
 * Puts simulated scopes behind emulated usbfs device nodes, so that the libusb bus talks to them
 * as it talks to hardware. EmulatedUsb::plug picks a port and a device number for each bus and
 * builds an EmulatedDevice, which registers an ioctl handler on its node and a sysfs record in the
 * umockdev testbed. Each ioctl is answered under the device's mutex. A submitted URB moves from a
 * queue into a single in-flight slot on a worker thread, then into a done list that reap calls
 * drain. UnplugNoticingBus wraps the libusb bus so that each scan and attach first removes devices
 * whose model reports an unplug.
 */
#include "tests/support/emulated_usb.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/bytes.h"
#include "platform/windrvr/bus_libusb.h"

namespace test {
namespace {

// The arguments of usbfs ioctls: the handler shares the client's address
// space, so the pointer the client passed is used as it is.
template <typename T>
T* argument(UMockdevIoctlClient* client) {
    // The argument block holds the bytes of the client's pointer value; copying them into p
    // rebuilds that pointer without assuming anything about the block's alignment.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    void* p = nullptr;
    std::memcpy(&p, arg->data, sizeof(p));
    return static_cast<T*>(p);
}

}  // namespace

// One emulated device: its sysfs entry, its node and the usbfs side of the
// kernel in front of the model. URBs go to the model on a worker thread in
// order of submission, as a device answers one request after the other; a
// slow answer keeps its URB in flight, where a discard (libusb's timeout)
// finds it.
class EmulatedDevice {
public:
    EmulatedDevice(UMockdevTestbed* testbed, std::shared_ptr<sim::Scope> scope,
                   const EmulatedDeviceOptions& options, unsigned port, unsigned devnum)
        : d_testbed(testbed), d_scope(std::move(scope)), d_options(options) {
        // Starts as the option, and DISCONNECT and CONNECT change it later under d_mutex.
        d_kernelDriver = options.kernelDriver;
        char node[64];
        // %03u pads to three digits: bus 1 with devnum 5 gives /dev/bus/usb/001/005, the usbfs
        // layout.
        std::snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", options.bus, devnum);
        d_node = node;
        // For example, port 2 on bus 1 ends the path in usb1/1-2.
        d_sysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(options.bus) +
                    "/" + std::to_string(options.bus) + "-" + std::to_string(port);

        d_handler = umockdev_ioctl_base_new();
        // Runs after the class's default handler; handle() completes every request it gets and
        // returns TRUE.
        g_signal_connect_after(d_handler, "handle-ioctl", G_CALLBACK(&EmulatedDevice::onIoctl),
                               this);
        GError* error = nullptr;
        // The handler first, so the node answers as soon as it appears.
        if (!umockdev_testbed_attach_ioctl(d_testbed, d_node.c_str(), d_handler, &error))
            throw std::runtime_error(std::string("attach_ioctl: ") + error->message);

        // The descriptors attribute holds the device descriptor followed by the configuration
        // descriptor, as the kernel's sysfs file does.
        std::vector<uint8_t> descriptors = d_scope->deviceDescriptor();
        const auto config = d_scope->configurationDescriptor();
        descriptors.insert(descriptors.end(), config.begin(), config.end());
        char numbers[256];
        std::snprintf(numbers, sizeof(numbers),
                      "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: DEVNAME=%s\n"
                      "A: busnum=%u\\n\nA: devnum=%u\\n\n",
                      options.bus, devnum, node, options.bus, devnum);
        // substr(4) drops the leading /sys and substr(5) the leading /dev/, because umockdev's P:
        // and N: lines take paths relative to those roots. An unconfigured device shows an empty
        // bConfigurationValue.
        const std::string description =
            "P: " + d_sysPath.substr(4) + "\n" + "N: " + d_node.substr(5) + "\n" +
            "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=" + options.deviceDriver + "\n" +
            "L: driver=../../../../../bus/usb/drivers/" + options.deviceDriver + "\n" + numbers +
            "A: speed=480\\n\n" +
            (options.configured ? "A: bConfigurationValue=1\\n\n" : "A: bConfigurationValue=\n") +
            "H: descriptors=" + test::hexDump(descriptors) + "\n";
        if (!umockdev_testbed_add_from_string(d_testbed, description.c_str(), &error))
            throw std::runtime_error(std::string("add_from_string: ") + error->message);

        // Started last. A URB submitted before the worker runs just waits in d_queue, because
        // submit only queues it and notifies.
        d_worker = std::thread([this] { work(); });
    }

    ~EmulatedDevice() {
        {
            std::lock_guard<std::mutex> lock(d_mutex);
            // The worker checks d_stop only between URBs, so a URB already at the model runs to
            // its end before join returns.
            d_stop = true;
        }
        d_wake.notify_all();
        d_worker.join();
        // Detached only after the worker is gone and before the handler is released, so no later
        // ioctl reaches this object.
        umockdev_testbed_detach_ioctl(d_testbed, d_node.c_str(), nullptr);
        g_object_unref(d_handler);
    }

    const std::string& node() const { return d_node; }
    const sim::Scope& scope() const { return *d_scope; }

    // Only the first call sends the remove uevent and takes the device out of the testbed. From
    // then on gone() is true, and handle refuses everything except reaping and discarding.
    void remove() {
        {
            std::lock_guard<std::mutex> lock(d_mutex);
            if (d_removed) return;
            d_removed = true;
        }
        umockdev_testbed_uevent(d_testbed, d_sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(d_testbed, d_sysPath.c_str());
    }
    bool removed() const {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_removed;
    }

    std::string kernelDriver() const {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_kernelDriver;
    }
    std::vector<unsigned long> unknownRequests() const {
        std::lock_guard<std::mutex> lock(d_mutex);
        return d_unknown;
    }

private:
    // Our copy of a submitted URB. status and actual are what reap writes back into the client's
    // URB. discarded marks an in-flight URB whose answer the worker must drop.
    struct Urb {
        usbdevfs_urb* urb;            // the client's; written only when given back
        std::vector<uint8_t> buffer;  // what the device sees and answers into
        int status = 0;
        size_t actual = 0;
        bool discarded = false;
    };

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<EmulatedDevice*>(self)->handle(client);
    }

    // A zero error completes with result 0; any other error completes with -1 and sets that errno,
    // as a failing ioctl does.
    static void complete(UMockdevIoctlClient* client, int error) {
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
    }

    // Called with d_mutex held. It is true once remove() has run, and also as soon as the model
    // reports an unplug, even before remove().
    bool gone() const { return d_removed || d_scope->unplugged(); }

    // Every request is completed here before TRUE is returned. Requests that call into the model
    // drop the lock first, so the worker and other ioctls are not held up while the model answers.
    gboolean handle(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        std::unique_lock<std::mutex> lock(d_mutex);
        // After an unplug usbfs refuses everything but reaping what is left.
        if (gone() && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB &&
            request != USBDEVFS_DISCARDURB) {
            complete(client, ENODEV);
            return TRUE;
        }
        switch (request) {
        // REAP_AFTER_DISCONNECT matches the reap cases below, which keep working after gone().
        case USBDEVFS_GET_CAPABILITIES:
            *argument<uint32_t>(client) = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                          USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            complete(client, 0);
            return TRUE;
        case USBDEVFS_GETDRIVER: {
            auto* g = argument<usbdevfs_getdriver>(client);
            // Only interface 0 exists. Another interface, or no kernel driver, fails with the
            // configured error, ENODATA by default.
            if (g->interface != 0 || d_kernelDriver.empty()) {
                complete(client, d_options.noDriverError);
                return TRUE;
            }
            std::snprintf(g->driver, sizeof(g->driver), "%s", d_kernelDriver.c_str());
            complete(client, 0);
            return TRUE;
        }
        // DISCONNECT detaches the kernel driver and remembers it; CONNECT restores the remembered
        // driver unless usbfs holds the claim.
        case USBDEVFS_IOCTL: {
            auto* io = argument<usbdevfs_ioctl>(client);
            if (io->ifno != 0) {
                complete(client, EINVAL);
            } else if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                d_detachedDriver = d_kernelDriver;
                d_kernelDriver.clear();
                // With nothing to detach this gives ENODATA, and d_detachedDriver is cleared too,
                // so a later CONNECT restores nothing.
                complete(client, d_detachedDriver.empty() ? ENODATA : 0);
            } else if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                if (d_claimed) {
                    complete(client, EBUSY);
                } else {
                    d_kernelDriver = d_detachedDriver;
                    complete(client, 0);
                }
            } else {
                // Records the outer request code, so unknownRequests shows USBDEVFS_IOCTL rather
                // than the inner code.
                d_unknown.push_back(request);
                complete(client, ENOTTY);
            }
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
            // A claim succeeds only while neither a kernel driver nor another program holds
            // interface 0. For example, with kernelDriver set, claiming gives EBUSY until a
            // DISCONNECT clears it.
            if (*argument<unsigned>(client) != 0) {
                complete(client, ENOENT);
            } else if (!d_kernelDriver.empty() || d_options.claimedElsewhere) {
                complete(client, EBUSY);
            } else {
                d_claimed = true;
                complete(client, 0);
            }
            return TRUE;
        case USBDEVFS_RELEASEINTERFACE:
            // The interface number is not checked; any release drops the claim.
            d_claimed = false;
            complete(client, 0);
            return TRUE;
        case USBDEVFS_SETCONFIGURATION: {
            // The kernel sends the standard request, then shows the choice in sysfs.
            const unsigned value = *argument<unsigned>(client);
            // bmRequestType 0x00 with bRequest 0x09 is the standard SET_CONFIGURATION request,
            // with the value in wValue's low byte.
            const windrvr::UsbSetup setup{0x00, 0x09, static_cast<uint8_t>(value), 0, 0, 0, 0, 0};
            size_t moved = 0;
            // Unlocked before the model runs; nothing after this point touches state guarded by
            // the mutex.
            lock.unlock();
            const auto status = d_scope->control(setup, {}, 0, moved);
            // sysfs changes only on success. A stall leaves the old value in place and reports
            // EPIPE.
            if (status == windrvr::UsbStatus::ok)
                umockdev_testbed_set_attribute(d_testbed, d_sysPath.c_str(), "bConfigurationValue",
                                               std::to_string(value).c_str());
            complete(client, status == windrvr::UsbStatus::ok ? 0 : EPIPE);
            return TRUE;
        }
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            const unsigned endpoint = *argument<unsigned>(client);
            lock.unlock();
            // RESETEP succeeds without asking the model; only CLEAR_HALT reaches it.
            const auto status = request == USBDEVFS_CLEAR_HALT
                                    ? d_scope->clearHalt(static_cast<uint8_t>(endpoint))
                                    : windrvr::UsbStatus::ok;
            complete(client, status == windrvr::UsbStatus::ok ? 0 : EPIPE);
            return TRUE;
        }
        case USBDEVFS_SUBMITURB:
            // submit runs with the lock held, and its error code becomes the ioctl's result.
            complete(client, submit(argument<usbdevfs_urb>(client)));
            return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Both reap forms answer at once: EAGAIN while the device is present, ENODEV once
            // gone() is true and nothing is left.
            if (d_done.empty()) {
                complete(client, gone() ? ENODEV : EAGAIN);
                return TRUE;
            }
            // URBs are reaped first in, first out, in the order they were completed or discarded.
            std::unique_ptr<Urb> done = std::move(d_done.front());
            d_done.pop_front();
            done->urb->status = done->status;
            done->urb->actual_length = static_cast<int>(done->actual);
            // Data goes back only for a successful URB. A discard's placeholder has an empty
            // buffer, so it skips this step.
            if (done->status == 0 && !done->buffer.empty()) {
                // IN answers go back into the client's buffer, past the setup packet.
                const bool control = done->urb->type == USBDEVFS_URB_TYPE_CONTROL;
                const size_t skip = control ? 8 : 0;
                // A control URB's direction is bit 7 of bmRequestType; a bulk URB's is bit 7 of
                // its endpoint. For example, a control read of 18 bytes copies 18 bytes starting 8
                // bytes into the client's buffer.
                const bool in = control ? (done->buffer[0] & 0x80) != 0
                                        : (done->urb->endpoint & 0x80) != 0;
                if (in)
                    std::memcpy(static_cast<uint8_t*>(done->urb->buffer) + skip,
                                done->buffer.data() + skip, done->actual);
            }
            *argument<void*>(client) = done->urb;
            complete(client, 0);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            auto* target = argument<usbdevfs_urb>(client);
            auto match = [&](const std::unique_ptr<Urb>& u) { return u->urb == target; };
            // A URB still in the queue moves straight to done with -ENOENT and no data, behind
            // every URB completed before it.
            for (auto it = d_queue.begin(); it != d_queue.end(); ++it) {
                if (!match(*it)) continue;
                (*it)->status = -ENOENT;
                (*it)->actual = 0;
                d_done.push_back(std::move(*it));
                d_queue.erase(it);
                complete(client, 0);
                return TRUE;
            }
            // The URB at the model can't be stopped. A placeholder with -ENOENT goes to done now,
            // and the discarded flag makes the worker drop the real answer. A second discard of
            // the same URB, or a discard of a URB that is not in flight, gives EINVAL.
            if (d_running != nullptr && d_running->urb == target && !d_running->discarded) {
                // The device is still at it; its answer will be dropped.
                d_running->discarded = true;
                auto cancelled = std::make_unique<Urb>();
                cancelled->urb = target;
                cancelled->status = -ENOENT;
                d_done.push_back(std::move(cancelled));
                complete(client, 0);
                return TRUE;
            }
            complete(client, EINVAL);
            return TRUE;
        }
        default:
            d_unknown.push_back(request);
            complete(client, ENOTTY);
            return TRUE;
        }
    }

    // Called with d_mutex held. It checks the URB, copies the client's buffer into one of our own,
    // queues it and wakes the worker; 0 means accepted.
    int submit(usbdevfs_urb* urb) {
        if (urb->buffer_length < 0 || (urb->buffer_length > 0 && urb->buffer == nullptr))
            return EINVAL;
        auto u = std::make_unique<Urb>();
        u->urb = urb;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            // A control URB must hold at least the 8-byte setup packet. Only control and bulk
            // types are accepted.
            if (urb->buffer_length < 8) return EINVAL;
        } else if (urb->type != USBDEVFS_URB_TYPE_BULK) {
            return EINVAL;
        }
        const auto* bytes = static_cast<const uint8_t*>(urb->buffer);
        // The whole buffer is copied: the model sees the data as it was at submit time, and IN
        // answers wait in our copy until reap.
        u->buffer.assign(bytes, bytes + urb->buffer_length);
        d_queue.push_back(std::move(u));
        d_wake.notify_all();
        return 0;
    }

    // The device side: one URB after the other, answered by the model.
    void work() {
        std::unique_lock<std::mutex> lock(d_mutex);
        for (;;) {
            // d_stop wins even when URBs are queued; those stay unanswered.
            d_wake.wait(lock, [this] { return d_stop || !d_queue.empty(); });
            if (d_stop) return;
            d_running = std::move(d_queue.front());
            d_queue.pop_front();
            Urb& u = *d_running;
            const uint8_t type = u.urb->type;
            const uint8_t endpoint = u.urb->endpoint;
            // d_running stays set while the model works without the lock, which is how DISCARDURB
            // finds it.
            lock.unlock();
            windrvr::UsbStatus status;
            size_t moved = 0;
            if (type == USBDEVFS_URB_TYPE_CONTROL) {
                windrvr::UsbSetup setup;
                // The first 8 bytes are the setup packet. The data stage is the rest of the
                // buffer, where an IN answer is written.
                std::memcpy(setup.data(), u.buffer.data(), setup.size());
                // No limit here: the host's own timeout decides when to give up.
                status = d_scope->control(setup, std::span<uint8_t>(u.buffer).subspan(8), 0, moved);
            } else {
                status = d_scope->bulkIn(endpoint, u.buffer, 0, moved);
            }
            lock.lock();
            // stall maps to -EPIPE and gone to -ESHUTDOWN; every other failure maps to -EPROTO.
            switch (status) {
            case windrvr::UsbStatus::ok: u.status = 0; break;
            case windrvr::UsbStatus::stall: u.status = -EPIPE; break;
            case windrvr::UsbStatus::gone: u.status = -ESHUTDOWN; break;
            default: u.status = -EPROTO; break;
            }
            // A failed URB reports 0 bytes, whatever the model moved.
            u.actual = status == windrvr::UsbStatus::ok ? moved : 0;
            // A discarded URB already has its placeholder in d_done, so its real answer is freed
            // by the reset.
            if (!u.discarded) d_done.push_back(std::move(d_running));
            d_running.reset();
        }
    }

    UMockdevTestbed* d_testbed;
    std::shared_ptr<sim::Scope> d_scope;
    EmulatedDeviceOptions d_options;
    std::string d_node;
    std::string d_sysPath;
    UMockdevIoctlBase* d_handler = nullptr;

    // Guards every field below it, all of which the worker and handle() share.
    mutable std::mutex d_mutex;
    std::condition_variable d_wake;
    std::deque<std::unique_ptr<Urb>> d_queue;  // submitted, not yet at the device
    std::unique_ptr<Urb> d_running;            // at the device
    std::deque<std::unique_ptr<Urb>> d_done;   // to be reaped
    // Empty while no kernel driver holds interface 0.
    std::string d_kernelDriver;
    // What the last DISCONNECT took away, so that CONNECT can put it back.
    std::string d_detachedDriver;
    // Set by a claim and cleared by a release; while set, CONNECT fails with EBUSY.
    bool d_claimed = false;
    bool d_removed = false;
    bool d_stop = false;
    std::vector<unsigned long> d_unknown;
    std::thread d_worker;
};

struct EmulatedUsb::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<EmulatedDevice>> devices;
    // Highest port used so far on each bus; 0 before the first plug.
    std::map<unsigned, unsigned> nextPort;    // per bus
    std::map<unsigned, unsigned> nextDevnum;  // per bus
};

EmulatedUsb::EmulatedUsb() : d(std::make_unique<Impl>()) {
    const char* preload = std::getenv("LD_PRELOAD");
    // The testbed reaches libusb only when the umockdev preload library is in LD_PRELOAD, which
    // umockdev-wrapper sets.
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr)
        throw std::runtime_error("not under umockdev-wrapper: the device nodes cannot be emulated");
    d->testbed = umockdev_testbed_new();
}

EmulatedUsb::~EmulatedUsb() {
    // Devices are destroyed first, because their destructors detach from the testbed.
    d->devices.clear();
    g_object_unref(d->testbed);
}

// An explicit port raises the counter to itself, so automatic ports continue after it. For
// example, asking for ports 0, 5 and 0 on one bus gives ports 1, 5 and 6.
size_t EmulatedUsb::plug(std::shared_ptr<sim::Scope> scope, const EmulatedDeviceOptions& options) {
    unsigned& next = d->nextPort[options.bus];
    const unsigned port = options.port != 0 ? options.port : ++next;
    if (port > next) next = port;
    // Address 1 is the root hub's.
    unsigned& devnum = d->nextDevnum[options.bus];
    // devnum starts at 1 and is incremented before use, so the first device on a bus gets 2, the
    // next 3.
    if (devnum == 0) devnum = 1;
    d->devices.push_back(
        std::make_unique<EmulatedDevice>(d->testbed, std::move(scope), options, port, ++devnum));
    // The index is the device's position in devices, and it stays valid because entries are never
    // erased.
    return d->devices.size() - 1;
}

// at throws std::out_of_range for an index that plug never returned.
void EmulatedUsb::remove(size_t device) { d->devices.at(device)->remove(); }

void EmulatedUsb::removeUnplugged() {
    // A device already removed stays in the list, and calling remove() on it again does nothing.
    for (auto& device : d->devices)
        if (device->scope().unplugged()) device->remove();
}

std::string EmulatedUsb::nodeFile(size_t device) const {
    gchar* root = umockdev_testbed_get_root_dir(d->testbed);
    // The node path is relative to the testbed root, so the file on disk is that root joined with
    // the path.
    std::string path = std::string(root) + d->devices.at(device)->node();
    g_free(root);
    return path;
}

std::string EmulatedUsb::kernelDriver(size_t device) const {
    return d->devices.at(device)->kernelDriver();
}

std::vector<unsigned long> EmulatedUsb::unknownRequests() const {
    // Joins each device's requests in plug order.
    std::vector<unsigned long> all;
    for (const auto& device : d->devices) {
        const auto some = device->unknownRequests();
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

namespace {

// The libusb bus as it runs on a real machine, where the kernel notices an
// unplug by itself: here each call first lets the emulation do so.
class UnplugNoticingBus : public windrvr::Bus {
public:
    UnplugNoticingBus(std::shared_ptr<EmulatedUsb> usb, std::shared_ptr<windrvr::LibusbBus> bus)
        : d_usb(std::move(usb)), d_bus(std::move(bus)) {}
    ~UnplugNoticingBus() override { d_bus.reset(); }  // libusb goes before its devices

    windrvr::UsbStatus attach(uint32_t id, std::span<uint8_t, windrvr::DEVICE_INFO_SIZE> info) override {
        // Removing first means the attach sees the node already gone, as it would after the
        // kernel's own unplug handling.
        d_usb->removeUnplugged();
        return d_bus->attach(id, info);
    }
    void detach(uint32_t id) override { d_bus->detach(id); }
    windrvr::UsbStatus reset(uint32_t id) override { return d_bus->reset(id); }
    windrvr::UsbStatus control(uint32_t id, const windrvr::UsbSetup& setup, std::span<uint8_t> data,
                               uint32_t timeoutMs, size_t& transferred) override {
        return d_bus->control(id, setup, data, timeoutMs, transferred);
    }
    windrvr::UsbStatus bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                                uint32_t timeoutMs, size_t& transferred) override {
        return d_bus->bulkRead(id, endpoint, data, timeoutMs, transferred);
    }
    windrvr::UsbStatus clearHalt(uint32_t id, uint8_t endpoint) override {
        return d_bus->clearHalt(id, endpoint);
    }
    windrvr::UsbStatus abort(uint32_t id, uint8_t endpoint) override {
        return d_bus->abort(id, endpoint);
    }

protected:
    std::vector<windrvr::UsbDeviceEntry> list(const windrvr::DeviceFilter& filter) override {
        // Removing first keeps the scan from listing a device whose model has been unplugged.
        d_usb->removeUnplugged();
        return d_bus->scan(filter);
    }

private:
    std::shared_ptr<EmulatedUsb> d_usb;
    std::shared_ptr<windrvr::LibusbBus> d_bus;
};

}  // namespace

EmulatedBus makeEmulatedBus(std::vector<std::shared_ptr<sim::Scope>> scopes,
                            const std::vector<EmulatedDeviceOptions>& options,
                            windrvr::NoticeSink notices) {
    auto usb = std::make_shared<EmulatedUsb>();
    for (size_t i = 0; i < scopes.size(); ++i)
        usb->plug(scopes[i], i < options.size() ? options[i] : EmulatedDeviceOptions{});
    auto bus = windrvr::LibusbBus::create(std::move(notices));
    if (bus == nullptr) throw std::runtime_error("libusb finds no usbfs in the emulation");
    // The bus wrapper and the caller share the emulation, so it outlives the bus wrapper.
    return {usb, std::make_shared<UnplugNoticingBus>(usb, bus)};
}

std::shared_ptr<windrvr::Bus> makeEmulatedBus(std::vector<std::shared_ptr<sim::Scope>> scopes) {
    return makeEmulatedBus(std::move(scopes), {}).bus;
}

}  // namespace test
