#include "platform/windrvr/bus_libusb.h"

#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

namespace windrvr {
namespace {

// libusb's answers as the bus reports them; mapped here and nowhere else.
UsbStatus statusOf(int libusbError) {
    switch (libusbError) {
    case LIBUSB_SUCCESS: return UsbStatus::ok;
    case LIBUSB_ERROR_PIPE: return UsbStatus::stall;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::timeout;
    case LIBUSB_ERROR_NO_DEVICE: return UsbStatus::gone;
    case LIBUSB_ERROR_ACCESS: return UsbStatus::access;
    case LIBUSB_ERROR_BUSY: return UsbStatus::busy;
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_NOT_FOUND:
    case LIBUSB_ERROR_NOT_SUPPORTED: return UsbStatus::invalid;
    default: return UsbStatus::io;
    }
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putExtra(std::vector<uint8_t>& out, const unsigned char* extra, int length) {
    if (extra != nullptr && length > 0) out.insert(out.end(), extra, extra + length);
}

// What the kernel-driver query may answer for "no driver holds it": the
// kernel's ENODATA, which libusb turns into 0 itself, usbfs without the
// query (ENOTTY, as umockdev answers; libusb says only "other"), and no
// such interface or no such query. The claim that follows fails with
// "busy" all the same if a driver does hold it.
bool noDriverAnswer(int libusbError, int systemError) {
    return libusbError == LIBUSB_ERROR_NOT_FOUND || libusbError == LIBUSB_ERROR_NOT_SUPPORTED ||
           (libusbError == LIBUSB_ERROR_OTHER && (systemError == ENOTTY || systemError == ENODATA));
}

// The descriptors as the device sent them, rebuilt from what the kernel
// keeps: no transfer reaches the device for them.
std::vector<uint8_t> deviceDescriptorBytes(const libusb_device_descriptor& d) {
    std::vector<uint8_t> out{d.bLength, d.bDescriptorType};
    put16(out, d.bcdUSB);
    out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    put16(out, d.idVendor);
    put16(out, d.idProduct);
    put16(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    return out;
}

std::vector<uint8_t> configurationDescriptorBytes(const libusb_config_descriptor& c) {
    std::vector<uint8_t> out{c.bLength, c.bDescriptorType};
    put16(out, c.wTotalLength);
    out.insert(out.end(), {c.bNumInterfaces, c.bConfigurationValue, c.iConfiguration,
                           c.bmAttributes, c.MaxPower});
    putExtra(out, c.extra, c.extra_length);
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        const libusb_interface& interface = c.interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& s = interface.altsetting[a];
            out.insert(out.end(), {s.bLength, s.bDescriptorType, s.bInterfaceNumber,
                                   s.bAlternateSetting, s.bNumEndpoints, s.bInterfaceClass,
                                   s.bInterfaceSubClass, s.bInterfaceProtocol, s.iInterface});
            putExtra(out, s.extra, s.extra_length);
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& p = s.endpoint[e];
                out.insert(out.end(), {p.bLength, p.bDescriptorType, p.bEndpointAddress,
                                       p.bmAttributes});
                put16(out, p.wMaxPacketSize);
                out.push_back(p.bInterval);
                if (p.bLength >= 9) out.insert(out.end(), {p.bRefresh, p.bSynchAddress});
                putExtra(out, p.extra, p.extra_length);
            }
        }
    }
    return out;
}

struct ConfigDeleter {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

struct DeviceListDeleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*[], DeviceListDeleter>;

}  // namespace

// One device the bus has seen: a reference on libusb's device while it is
// listed, and while attached the open handle with its claimed interface.
class LibusbBus::Device {
public:
    // Where a device is: its bus and port path from the root hub, and the
    // kernel's name for that port ("1-4.2"), which stays when the device is
    // replugged there; the address changes with every plug and is what lsusb
    // shows as "Device".
    struct Place {
        uint8_t bus = 0;
        std::vector<uint8_t> ports;
        std::string portName;

        explicit Place(libusb_device* device) : bus(libusb_get_bus_number(device)) {
            uint8_t numbers[8];
            const int n = libusb_get_port_numbers(device, numbers, sizeof(numbers));
            for (int i = 0; i < n; ++i) ports.push_back(numbers[i]);
            libusb_device_descriptor d{};
            if (ports.empty() && libusb_get_device_descriptor(device, &d) == LIBUSB_SUCCESS &&
                d.bDeviceClass == LIBUSB_CLASS_HUB) {
                // A root hub is on no port: the kernel calls it usbN. (Named
                // after its address, "1-1", it would stand where the device on
                // port 1 stands, and be found there once that one has gone.)
                portName = "usb" + std::to_string(bus);
                return;
            }
            // Without a known topology the address keeps the order stable.
            if (ports.empty()) ports.push_back(libusb_get_device_address(device));
            portName = std::to_string(bus) + "-" + path();
        }
        std::string path() const {
            std::string out;
            for (size_t i = 0; i < ports.size(); ++i) {
                if (i > 0) out += '.';
                out += std::to_string(ports[i]);
            }
            return out;
        }
        std::string location() const { return "usb:" + portName; }
    };

    // A device while it stays attached: its port, and the address it was given
    // when plugged in there.
    static std::pair<std::string, uint8_t> identityOf(libusb_device* device) {
        return {Place(device).portName, libusb_get_device_address(device)};
    }

    explicit Device(libusb_device* device) : d_device(libusb_ref_device(device)), d_place(device) {
        d_description = "bus " + std::to_string(d_place.bus) + " port " + d_place.path() +
                        " address " + std::to_string(libusb_get_device_address(device));
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(device, &descriptor);
        d_descriptor = descriptor;
        d_location = d_place.location();
    }
    ~Device() {
        close();
        libusb_unref_device(d_device);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    libusb_device* device() const { return d_device; }
    libusb_device_handle* handle() const { return d_handle; }
    const libusb_device_descriptor& descriptor() const { return d_descriptor; }
    const std::string& location() const { return d_location; }
    const std::string& description() const { return d_description; }
    bool listed() const { return d_listed; }
    void setListed(bool listed) { d_listed = listed; }
    bool gone() const { return d_gone; }
    void setGone() { d_gone = true; }
    const std::vector<uint8_t>& endpoints() const { return d_endpoints; }

    // The kernel's USB/IP server holds the device for a remote host (usbip
    // bind): usbfs still lets this machine open it, but its transfers would
    // mix with the remote host's. The device-level driver tells, in sysfs.
    bool exportedOverUsbip() const {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(("/sys/bus/usb/devices/" + d_place.portName + "/driver").c_str(), target,
                                     sizeof(target) - 1);
        if (n <= 0) return false;
        const std::string driver(target, static_cast<size_t>(n));
        return driver.substr(driver.rfind('/') + 1) == "usbip-host";
    }

    // Orders by bus, then by the port path from the root hub.
    bool before(const Device& other) const {
        if (d_place.bus != other.d_place.bus) return d_place.bus < other.d_place.bus;
        return d_place.ports < other.d_place.ports;
    }

    UsbStatus open(std::vector<uint8_t>& descriptors) {
        int r = libusb_open(d_device, &d_handle);
        if (r != LIBUSB_SUCCESS) {
            d_handle = nullptr;
            return statusOf(r);
        }
        const UsbStatus status = configureAndClaim(descriptors);
        if (status != UsbStatus::ok) close();
        return status;
    }

    // Gives the interface back, to the kernel driver too if one held it.
    void close() {
        if (d_handle == nullptr) return;
        if (d_claimed) libusb_release_interface(d_handle, d_interface);
        if (d_kernelDriverDetached) libusb_attach_kernel_driver(d_handle, d_interface);
        libusb_close(d_handle);
        d_handle = nullptr;
        d_claimed = false;
        d_kernelDriverDetached = false;
        d_endpoints.clear();
    }

private:
    UsbStatus configureAndClaim(std::vector<uint8_t>& descriptors) {
        int configuration = 0;
        int r = libusb_get_configuration(d_handle, &configuration);
        if (r != LIBUSB_SUCCESS) return statusOf(r);
        if (configuration == 0) {
            // Unconfigured (no driver chose one): take the first.
            libusb_config_descriptor* first = nullptr;
            r = libusb_get_config_descriptor(d_device, 0, &first);
            if (r != LIBUSB_SUCCESS) return statusOf(r);
            const ConfigPtr owned(first);
            r = libusb_set_configuration(d_handle, first->bConfigurationValue);
            if (r != LIBUSB_SUCCESS) return statusOf(r);
        }
        libusb_config_descriptor* active = nullptr;
        r = libusb_get_active_config_descriptor(d_device, &active);
        if (r != LIBUSB_SUCCESS) return statusOf(r);
        const ConfigPtr config(active);
        if (config->bNumInterfaces < 1 || config->interface[0].num_altsetting < 1)
            return UsbStatus::invalid;
        const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
        d_interface = setting.bInterfaceNumber;

        errno = 0;
        r = libusb_kernel_driver_active(d_handle, d_interface);
        if (r == 1) {
            r = libusb_detach_kernel_driver(d_handle, d_interface);
            if (r != LIBUSB_SUCCESS) return statusOf(r);
            d_kernelDriverDetached = true;
        } else if (r < 0 && !noDriverAnswer(r, errno)) {
            return statusOf(r);
        }
        r = libusb_claim_interface(d_handle, d_interface);
        if (r != LIBUSB_SUCCESS) return statusOf(r);
        d_claimed = true;

        for (int e = 0; e < setting.bNumEndpoints; ++e)
            d_endpoints.push_back(setting.endpoint[e].bEndpointAddress);
        descriptors = deviceDescriptorBytes(d_descriptor);
        const std::vector<uint8_t> c = configurationDescriptorBytes(*config);
        descriptors.insert(descriptors.end(), c.begin(), c.end());
        return UsbStatus::ok;
    }

    libusb_device* d_device;
    libusb_device_handle* d_handle = nullptr;
    libusb_device_descriptor d_descriptor{};
    Place d_place;
    std::string d_location;
    std::string d_description;
    std::vector<uint8_t> d_endpoints;  // of the claimed interface
    int d_interface = 0;
    bool d_claimed = false;
    bool d_kernelDriverDetached = false;
    bool d_listed = true;
    bool d_gone = false;
};

std::shared_ptr<LibusbBus> LibusbBus::create(NoticeSink notices) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return nullptr;
    return std::shared_ptr<LibusbBus>(new LibusbBus(context, std::move(notices)));
}

LibusbBus::LibusbBus(libusb_context* context, NoticeSink notices)
    : d_context(context), d_notices(std::move(notices)) {}

LibusbBus::~LibusbBus() {
    d_devices.clear();  // handles closed and references dropped before the context goes
    libusb_exit(d_context);
}

std::vector<UsbDeviceEntry> LibusbBus::list(const DeviceFilter& filter) {
    // libusb hears of devices coming and going through the udev daemon's
    // events only; without one (a minimal system, a container) its list
    // stays as it was at the start. While none of its devices is open, a
    // fresh context is a fresh look at the bus, and the devices still
    // attached keep their ids (d_known).
    if (std::none_of(d_devices.begin(), d_devices.end(),
                     [](const auto& e) { return e.second->handle() != nullptr; })) {
        libusb_context* fresh = nullptr;
        if (libusb_init(&fresh) == LIBUSB_SUCCESS) {
            d_devices.clear();  // their references go before their context
            libusb_exit(d_context);
            d_context = fresh;
        }
    }
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(d_context, &raw);
    if (count < 0) return {};
    const DeviceList list(raw);

    // Devices no longer attached lose their id, unless still attached by
    // us: then the id stays reserved (and gone) until detach.
    for (auto& [id, device] : d_devices) device->setListed(false);
    std::vector<std::pair<uint32_t, Device*>> found;
    std::set<std::pair<std::string, uint8_t>> present;
    for (ssize_t i = 0; i < count; ++i) {
        const auto identity = Device::identityOf(list[i]);
        present.insert(identity);
        auto it = std::find_if(d_devices.begin(), d_devices.end(),
                               [&](const auto& e) { return e.second->device() == list[i]; });
        if (it == d_devices.end()) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS) continue;
            // Only the devices asked for are remembered, not every device
            // of the machine.
            if (!filter.matches(d.idVendor, d.idProduct, Device::Place(list[i]).location())) continue;
            const auto before = d_known.find(identity);
            const uint32_t id = before != d_known.end() ? before->second : d_nextId++;
            d_known[identity] = id;
            it = d_devices.emplace(id, std::make_unique<Device>(list[i])).first;
        }
        Device& device = *it->second;
        device.setListed(true);
        if (filter.matches(device.descriptor().idVendor, device.descriptor().idProduct,
                           device.location()) &&
            !device.exportedOverUsbip())
            found.emplace_back(it->first, &device);
    }
    std::erase_if(d_known, [&](const auto& e) { return present.count(e.first) == 0; });
    for (auto it = d_devices.begin(); it != d_devices.end();) {
        Device& device = *it->second;
        if (device.listed()) {
            ++it;
        } else if (device.handle() != nullptr) {
            device.setGone();
            ++it;
        } else {
            it = d_devices.erase(it);
        }
    }

    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.second->before(*b.second); });
    std::vector<UsbDeviceEntry> entries;
    for (const auto& [id, device] : found)
        if (!device->gone())
            entries.push_back({id, device->descriptor().idVendor, device->descriptor().idProduct,
                               device->location(), device->description()});
    return entries;
}

UsbStatus LibusbBus::attach(uint32_t id, std::span<uint8_t, DEVICE_INFO_SIZE> info) {
    auto it = d_devices.find(id);
    if (it == d_devices.end()) return UsbStatus::invalid;
    Device& device = *it->second;
    if (device.gone()) return UsbStatus::gone;
    if (device.handle() != nullptr) return UsbStatus::busy;  // attached once

    std::vector<uint8_t> descriptors;
    const UsbStatus status = device.open(descriptors);
    if (status != UsbStatus::ok) {
        if (status == UsbStatus::gone) device.setGone();
        // The program itself only says that the device could not be opened;
        // the notice tells the user why.
        if (d_notices)
            d_notices({BusNotice::cannotOpen, device.description(), device.descriptor().idVendor,
                       device.descriptor().idProduct, status, ""});
        return status;
    }
    std::fill(info.begin(), info.end(), 0);
    std::copy_n(descriptors.begin(), std::min(descriptors.size(), info.size()), info.begin());
    return UsbStatus::ok;
}

void LibusbBus::detach(uint32_t id) {
    auto it = d_devices.find(id);
    if (it == d_devices.end()) return;
    it->second->close();
    if (it->second->gone()) d_devices.erase(it);
}

LibusbBus::Device* LibusbBus::attachedDevice(uint32_t id, UsbStatus& status) {
    auto it = d_devices.find(id);
    if (it == d_devices.end() || it->second->handle() == nullptr) {
        status = UsbStatus::invalid;
        return nullptr;
    }
    if (it->second->gone()) {
        status = UsbStatus::gone;
        return nullptr;
    }
    return it->second.get();
}

UsbStatus LibusbBus::result(Device& device, int libusbError) {
    const UsbStatus status = statusOf(libusbError);
    if (status == UsbStatus::gone) device.setGone();
    return status;
}

// No USB port reset here: it makes a device running firmware from RAM drop
// it and come back under other identifiers, and the open handle would be
// lost with it. Instead the claimed interface's pipes go back to a known
// state: a clear-halt on each of its endpoints, which also resets their
// data toggles on both sides. The device stays attached and configured.
UsbStatus LibusbBus::reset(uint32_t id) {
    UsbStatus status = UsbStatus::ok;
    Device* device = attachedDevice(id, status);
    if (device == nullptr) return status;
    for (const uint8_t endpoint : device->endpoints()) {
        const int r = libusb_clear_halt(device->handle(), endpoint);
        if (r != LIBUSB_SUCCESS) return result(*device, r);
    }
    return UsbStatus::ok;
}

UsbStatus LibusbBus::control(uint32_t id, const UsbSetup& setup, std::span<uint8_t> data,
                             uint32_t timeoutMs, size_t& transferred) {
    transferred = 0;
    UsbStatus status = UsbStatus::ok;
    Device* device = attachedDevice(id, status);
    if (device == nullptr) return status;
    const uint16_t wLength = usb::setupLength(setup);
    if (data.size() != wLength) return UsbStatus::invalid;
    // libusb builds the same eight bytes from these fields.
    const int r = libusb_control_transfer(device->handle(), setup[0], setup[1], usb::setupValue(setup),
                                          usb::setupIndex(setup), data.data(), wLength, timeoutMs);
    if (r < 0) return result(*device, r);
    transferred = std::min(static_cast<size_t>(r), data.size());
    return UsbStatus::ok;
}

UsbStatus LibusbBus::bulkRead(uint32_t id, uint8_t endpoint, std::span<uint8_t> data,
                              uint32_t timeoutMs, size_t& transferred) {
    transferred = 0;
    UsbStatus status = UsbStatus::ok;
    Device* device = attachedDevice(id, status);
    if (device == nullptr) return status;
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0 || data.size() > INT_MAX) return UsbStatus::invalid;
    int moved = 0;
    const int r = libusb_bulk_transfer(device->handle(), endpoint, data.data(),
                                       static_cast<int>(data.size()), &moved, timeoutMs);
    if (r != LIBUSB_SUCCESS) return result(*device, r);
    transferred = std::min(static_cast<size_t>(moved), data.size());
    return UsbStatus::ok;
}

UsbStatus LibusbBus::clearHalt(uint32_t id, uint8_t endpoint) {
    UsbStatus status = UsbStatus::ok;
    Device* device = attachedDevice(id, status);
    if (device == nullptr) return status;
    return result(*device, libusb_clear_halt(device->handle(), endpoint));
}

// Transfers here are synchronous and the stand-in serialises every call, so
// when the halt request arrives nothing is pending on the pipe: there is
// nothing to cancel, and only the endpoint is checked.
UsbStatus LibusbBus::abort(uint32_t id, uint8_t endpoint) {
    UsbStatus status = UsbStatus::ok;
    Device* device = attachedDevice(id, status);
    if (device == nullptr) return status;
    const auto& endpoints = device->endpoints();
    return std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end()
               ? UsbStatus::ok
               : UsbStatus::invalid;
}

}  // namespace windrvr
