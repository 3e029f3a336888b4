/*
 * Serves the records a program sends by code. ioControl checks each record's size, takes the
 * driver's mutex and hands the record to one handler, which reads its fields and writes its answer
 * back into the same record. A scan gives each device it finds a scan id, tied to its bus and bus
 * id. Registering a scan id attaches the device and hands out a device handle, which transfers,
 * resets, queues and unregistering then name. Transfers and queued control requests go to the
 * device's bus, and each one is also reported to the transfer observer when one is set.
 */
#include "platform/windrvr/windrvr.h"

#include <cstring>


namespace windrvr {

// stall and io both become ERROR_GEN_FAILURE, and so does any value outside the listed ones.
DWORD win32Error(UsbStatus status) {
    switch (status) {
    case UsbStatus::ok: return ERROR_SUCCESS;
    case UsbStatus::stall: return ERROR_GEN_FAILURE;
    case UsbStatus::timeout: return ERROR_SEM_TIMEOUT;
    case UsbStatus::gone: return ERROR_DEVICE_NOT_CONNECTED;
    case UsbStatus::access: return ERROR_ACCESS_DENIED;
    case UsbStatus::busy: return ERROR_BUSY;
    case UsbStatus::invalid: return ERROR_INVALID_PARAMETER;
    case UsbStatus::io: return ERROR_GEN_FAILURE;
    }
    return ERROR_GEN_FAILURE;
}

Driver::Driver(std::vector<std::shared_ptr<Bus>> buses) : d_buses(std::move(buses)) {}

// The answer goes into the input record. The output buffer and its size are not used, and
// bytesReturned stays 0.
DWORD Driver::ioControl(DWORD code, void* in, DWORD inSize, void*, DWORD, DWORD* bytesReturned) {
    *bytesReturned = 0;
    auto* record = static_cast<uint8_t*>(in);
    // Each request only with its own record size; anything else is refused
    // before a byte of the record is touched.
    struct Request {
        uint32_t code;
        size_t size;
        DWORD (Driver::*serve)(uint8_t*);
    };
    static constexpr Request REQUESTS[] = {
        {IOCTL_WD_VERSION, wd_version::SIZE, &Driver::version},
        {IOCTL_WD_USB_SCAN_DEVICES, wd_scan::SIZE, &Driver::scan},
        {IOCTL_WD_USB_REGISTER, wd_register::SIZE, &Driver::registerDevice},
        {IOCTL_WD_USB_UNREGISTER, wd_register::SIZE, &Driver::unregisterDevice},
        {IOCTL_WD_USB_RESET_DEVICE, wd_reset::SIZE, &Driver::reset},
        {IOCTL_WD_USB_TRANSFER, wd_transfer::SIZE, &Driver::transfer},
        {IOCTL_WD_USB_QUEUE, wd_queue::SIZE, &Driver::queue},
    };
    for (const Request& r : REQUESTS) {
        if (r.code != code) continue;
        // A known code with a null record or the wrong size gets ERROR_INVALID_PARAMETER. An
        // unknown code falls through to ERROR_INVALID_FUNCTION.
        if (record == nullptr || inSize != r.size) return ERROR_INVALID_PARAMETER;
        // The mutex is held across the handler and its bus I/O, so requests from different threads
        // are served one at a time.
        std::lock_guard<std::mutex> lock(d_mutex);
        return (this->*r.serve)(record);
    }
    return ERROR_INVALID_FUNCTION;
}

DWORD Driver::version(uint8_t* record) {
    storeLe32(record + wd_version::VERSION, DRIVER_VERSION);
    return ERROR_SUCCESS;
}

// The same bus and bus id get the same scan id on every scan. New ids count up from 1, and no id
// is handed out twice, since neither map is ever shrunk here.
uint32_t Driver::scanIdOf(const Address& address) {
    auto it = d_scanIds.find(address);
    if (it != d_scanIds.end()) return it->second;
    const uint32_t id = d_nextScanId++;
    d_scanIds.emplace(address, id);
    d_byScanId.emplace(id, address);
    return id;
}

DWORD Driver::scan(uint8_t* record) {
    const uint32_t vendorId = loadLe32(record + wd_scan::VENDOR_ID);
    const uint32_t productId = loadLe32(record + wd_scan::PRODUCT_ID);
    std::vector<uint32_t> ids;
    // Identifiers are 16 bits on USB: a wider value matches no device.
    if (vendorId <= 0xFFFF && productId <= 0xFFFF)
        for (const ScannedDevice& d : scanBuses(DeviceFilter::of(static_cast<uint16_t>(vendorId),
                                                                 static_cast<uint16_t>(productId))))
            ids.push_back(scanIdOf({d.bus, d.busId}));
    // DEVICE_COUNT is the number found, even above MAX_IDS; only the first MAX_IDS ids are
    // written, so a count above MAX_IDS means the list of ids was cut short.
    storeLe32(record + wd_scan::DEVICE_COUNT, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size() && i < wd_scan::MAX_IDS; ++i)
        storeLe32(record + wd_scan::SCAN_IDS + 4 * i, ids[i]);
    return ERROR_SUCCESS;
}

DWORD Driver::registerDevice(uint8_t* record) {
    // The handle is cleared first so that any failure answers with handle 0. A failed attach uses
    // no handle number.
    storeLe32(record + wd_register::DEVICE_HANDLE, 0);
    auto it = d_byScanId.find(loadLe32(record + wd_register::SCAN_ID));
    if (it == d_byScanId.end()) return ERROR_INVALID_PARAMETER;
    const Address address = it->second;
    std::array<uint8_t, DEVICE_INFO_SIZE> info{};
    const UsbStatus status = d_buses[address.bus]->attach(address.busId, info);
    if (status != UsbStatus::ok) return win32Error(status);
    // Each registration gets a fresh handle, even for a scan id that is already registered.
    const uint32_t handle = d_nextHandle++;
    d_registered.emplace(handle, address);
    storeLe32(record + wd_register::DEVICE_HANDLE, handle);
    std::memcpy(record + wd_register::DEVICE_INFO, info.data(), info.size());
    return ERROR_SUCCESS;
}

DWORD Driver::unregisterDevice(uint8_t* record) {
    auto it = d_registered.find(loadLe32(record + wd_register::DEVICE_HANDLE));
    if (it == d_registered.end()) return ERROR_INVALID_HANDLE;
    // Nothing that detach does is checked; the handle is erased either way.
    d_buses[it->second.bus]->detach(it->second.busId);
    d_registered.erase(it);
    return ERROR_SUCCESS;
}

DWORD Driver::reset(uint8_t* record) {
    auto it = d_registered.find(loadLe32(record + wd_reset::DEVICE_HANDLE));
    if (it == d_registered.end()) return ERROR_INVALID_HANDLE;
    // A reset keeps the registration; only the bus's status is mapped.
    return win32Error(d_buses[it->second.bus]->reset(it->second.busId));
}

// A refused transfer still answers in the record (success 0, nothing moved),
// since callers read the record rather than the call's result; the caller's
// buffer is only ever written by a bus, and at most the record's count.
DWORD Driver::transfer(uint8_t* record) {
    // The clock is read only for an observer: this is the path of every byte.
    const auto start = d_observer ? std::chrono::steady_clock::now()
                                  : std::chrono::steady_clock::time_point{};
    size_t moved = 0;
    // status starts as invalid, so the observer sees invalid when serveTransfer refuses before any
    // bus is asked.
    UsbStatus status = UsbStatus::invalid;
    const DWORD result = serveTransfer(record, moved, status);
    // A failed transfer reports nothing moved even if the bus moved some bytes: a timeout after a
    // partial read answers TRANSFERRED 0, SUCCESS 0.
    if (result != ERROR_SUCCESS) moved = 0;
    storeLe32(record + wd_transfer::TRANSFERRED, static_cast<uint32_t>(moved));
    storeLe32(record + wd_transfer::SUCCESS, result == ERROR_SUCCESS ? 1 : 0);
    if (d_observer) {
        TransferEvent e;
        e.pipe = loadLe32(record + wd_transfer::PIPE);
        e.in = loadLe32(record + wd_transfer::READ) == 1;
        std::memcpy(e.setup.data(), record + wd_transfer::SETUP, e.setup.size());
        e.count = loadLe32(record + wd_transfer::BYTE_COUNT);
        // The event's setup shows wLength as serveTransfer sent it, which is the count, not what
        // the caller put in the record.
        if (e.pipe == 0) usb::setSetupLength(e.setup, static_cast<uint16_t>(e.count));
        e.moved = static_cast<uint32_t>(moved);
        e.status = status;
        e.took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        d_observer(e);
    }
    return result;
}

DWORD Driver::serveTransfer(uint8_t* record, size_t& moved, UsbStatus& status) {
    auto it = d_registered.find(loadLe32(record + wd_transfer::DEVICE_HANDLE));
    if (it == d_registered.end()) return ERROR_INVALID_HANDLE;
    Bus& bus = *d_buses[it->second.bus];
    const uint32_t id = it->second.busId;

    const uint32_t pipe = loadLe32(record + wd_transfer::PIPE);
    const uint32_t read = loadLe32(record + wd_transfer::READ);
    const uint32_t options = loadLe32(record + wd_transfer::OPTIONS);
    const uint32_t count = loadLe32(record + wd_transfer::BYTE_COUNT);
    const uint32_t timeout = loadLe32(record + wd_transfer::TIMEOUT);
    uint8_t* buffer = loadBufferAddress(record);
    // READ must be 0 or 1, and a buffer is needed only when bytes are to move.
    if (read > 1 || (buffer == nullptr && count != 0)) return ERROR_INVALID_PARAMETER;
    const std::span<uint8_t> data(buffer, count);

    if (pipe == 0) {
        // A control transfer takes no options, and its count must fit the 16-bit wLength.
        if (options != 0 || count > 0xFFFF) return ERROR_INVALID_PARAMETER;
        UsbSetup setup;
        std::memcpy(setup.data(), record + wd_transfer::SETUP, setup.size());
        // The setup's direction must agree with READ.
        if (usb::setupIn(setup) != (read == 1)) return ERROR_INVALID_PARAMETER;
        // The host controller announces what is sent: wLength is the count.
        usb::setSetupLength(setup, static_cast<uint16_t>(count));
        status = bus.control(id, setup, data, timeout, moved);
    } else if (pipe > 0xFF || (pipe & 0x70) != 0) {
        return ERROR_INVALID_PARAMETER;
    } else if (read == 1 && options == 0 && (pipe & 0x80) != 0) {
        status = bus.bulkRead(id, static_cast<uint8_t>(pipe), data, timeout, moved);
    } else if (read == 0 && count == 0 && options == wd_transfer::OPTION_HALT) {
        status = bus.abort(id, static_cast<uint8_t>(pipe));
    } else if (read == 0 && count == 0 && options == 0) {
        status = bus.clearHalt(id, static_cast<uint8_t>(pipe));
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    if (moved > count) moved = count;  // a bus's bug must not become ours
    return win32Error(status);
}

// The public way into serveQueue, taking the same mutex that ioControl takes for the queue
// request.
QueueOutcome Driver::queueControl(uint32_t deviceHandle, std::span<const ControlRequest> requests,
                                  const QueueCallbacks& callbacks) {
    std::lock_guard<std::mutex> lock(d_mutex);
    return serveQueue(deviceHandle, requests, callbacks);
}

DWORD Driver::queue(uint8_t* record) {
    // The record carries the addresses of the caller's requests, callbacks and outcome, not the
    // data itself. Null callbacks mean none are called.
    auto* outcome = loadAddress<QueueOutcome>(record + wd_queue::OUTCOME);
    const auto* requests = loadAddress<const ControlRequest>(record + wd_queue::REQUESTS);
    const auto* callbacks = loadAddress<const QueueCallbacks>(record + wd_queue::CALLBACKS);
    const uint32_t count = loadLe32(record + wd_queue::COUNT);
    if (outcome == nullptr || (requests == nullptr && count != 0)) return ERROR_INVALID_PARAMETER;
    const uint32_t handle = loadLe32(record + wd_queue::DEVICE_HANDLE);
    *outcome = serveQueue(handle, std::span(requests, count), callbacks ? *callbacks : QueueCallbacks{});
    // The outcome is written even for an unknown handle, with its first request refused; the
    // returned code then says ERROR_INVALID_HANDLE.
    return d_registered.contains(handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

QueueOutcome Driver::serveQueue(uint32_t deviceHandle, std::span<const ControlRequest> requests,
                                const QueueCallbacks& callbacks) {
    auto it = d_registered.find(deviceHandle);
    if (it == d_registered.end()) {
        // With an unknown handle nothing reaches a bus, and an empty queue gives an outcome with
        // nothing refused.
        QueueTally refused(requests, callbacks);
        if (!requests.empty()) refused.refuse(0, UsbStatus::invalid);
        return refused.outcome();
    }
    Bus& bus = *d_buses[it->second.bus];
    // Without an observer, the caller's callbacks go to the bus as they are, with no wrapper
    // around them.
    if (!d_observer) return bus.controlQueue(it->second.busId, requests, callbacks);
    // The wrapper keeps the caller's stop callback and reports each result to the observer before
    // passing it on. It captures `requests` and `callbacks` by reference, so it is only good
    // during this call.
    const QueueCallbacks observed{callbacks.stop, [&](size_t i, const ControlResult& r) {
        const ControlRequest& request = requests[i];
        TransferEvent e;
        e.pipe = 0;
        e.in = request.in();
        e.setup = request.packet();
        e.count = static_cast<uint32_t>(request.data.size());
        e.moved = r.moved;
        // A result that was ok but late reaches the observer as a timeout; the caller's result
        // callback still gets it unchanged.
        e.status = r.late && r.status == UsbStatus::ok ? UsbStatus::timeout : r.status;
        e.took = r.took;
        d_observer(e);
        if (callbacks.result) callbacks.result(i, r);
    }};
    return bus.controlQueue(it->second.busId, requests, observed);
}

std::vector<ScannedDevice> Driver::scanBuses(DeviceFilter filter) {
    // With a device selected, a filter naming any other location finds nothing, and a filter
    // naming no location is narrowed to the selected one.
    if (!d_selected.empty()) {
        if (!filter.location.empty() && filter.location != d_selected) return {};
        filter.location = d_selected;
    }
    std::vector<ScannedDevice> out;
    for (size_t bus = 0; bus < d_buses.size(); ++bus)
        for (const UsbDeviceEntry& e : d_buses[bus]->scan(filter))
            // what a bus lists beyond the filter is not shown
            if (filter.matches(e.vendorId, e.productId, e.location))
                out.push_back({bus, e.id, e.vendorId, e.productId, e.location, e.description});
    return out;
}

std::vector<ScannedDevice> Driver::listDevices(uint16_t vendorId,
                                               std::span<const uint16_t> productIds) {
    std::lock_guard<std::mutex> lock(d_mutex);
    // No product ids means no devices, not every device of the vendor.
    if (productIds.empty()) return {};
    return scanBuses(DeviceFilter::of(vendorId, productIds));
}

std::vector<ScannedDevice> Driver::listDevices(uint16_t vendorId, uint16_t productId) {
    return listDevices(vendorId, std::span<const uint16_t>(&productId, 1));
}

std::optional<ScannedDevice> Driver::deviceAt(const std::string& location) {
    std::lock_guard<std::mutex> lock(d_mutex);
    // An empty location is answered with nothing rather than being passed on as a filter.
    if (location.empty()) return std::nullopt;
    std::vector<ScannedDevice> found = scanBuses(DeviceFilter::at(location));
    if (found.empty()) return std::nullopt;
    // Of several matches, the first in scan order is returned.
    return std::move(found.front());
}

void Driver::selectDevice(std::string location) {
    std::lock_guard<std::mutex> lock(d_mutex);
    // An empty location clears the selection, and scanBuses then looks at every device again.
    d_selected = std::move(location);
}

void Driver::observeTransfers(TransferObserver observer) {
    std::lock_guard<std::mutex> lock(d_mutex);
    // It is set under the mutex, so the change lands between two requests. An empty function stops
    // the reports.
    d_observer = std::move(observer);
}

void installDriver(std::shared_ptr<Driver> driver) {
    win32::registerDriver(WD_DEVICE_NAME, std::move(driver));
}

void removeDriver() { win32::unregisterDriver(WD_DEVICE_NAME); }

}  // namespace windrvr
