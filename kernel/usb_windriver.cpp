/*
 * Talks to the kernel driver through DeviceIoControl, each call passing a record that the driver
 * fills in place and the code then reads back. open checks the driver version and scans for the
 * device under two product IDs. It then registers and resets each device found, keeping each
 * device handle in a slot that later transfers address by index. transfer builds one record for
 * control, bulk, halt and reset requests and opens a fresh driver handle for it, while the setup
 * calls use the handle that open keeps. close unregisters the slots and closes that handle.
 */
#include "kernel/usb_windriver.h"

#include <cstring>

#include "kernel/tarvic7_error.h"

DWORD g_bytesReturned;

namespace {

static_assert(sizeof(WD_DEVICE_PATH) - 1 == 11);

HANDLE openDriver() {
    return CreateFileA(WD_DEVICE_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

}  // namespace

int32_t driverIoControl(uint32_t code, HANDLE driverHandle, void* record, int32_t recordSize,
                        bool ownHandle) {
    // With ownHandle set, a handle is opened and closed around this one call; otherwise the
    // caller's handle is used as given.
    HANDLE handle = ownHandle ? openDriver() : driverHandle;
    if (handle == INVALID_HANDLE_VALUE) return -1;
    // No output buffer is given: results come back in the record itself, which callers read after
    // the call.
    const BOOL result = DeviceIoControl(handle, code, record, static_cast<DWORD>(recordSize),
                                        nullptr, 0, &g_bytesReturned, nullptr);
    if (ownHandle) CloseHandle(handle);
    return result;
}

USBWinDriver::USBWinDriver() : d_driverHandle(nullptr), d_deviceCount(0) {
    // Zeroed slots mean a deviceHandle of 0, which marks a slot as unregistered, and
    // registerParams all 0, which registerDevice sends unchanged.
    std::memset(d_devices, 0, sizeof(d_devices));
}

USBWinDriver::~USBWinDriver() { close(); }

bool USBWinDriver::open() {
    d_driverHandle = openDriver();
    if (d_driverHandle == INVALID_HANDLE_VALUE) {
        d_driverHandle = nullptr;
        pushError(1, __FILE__, __LINE__);
        return false;
    }

    uint8_t version[wd_version::SIZE] = {};
    // The ioctl's result is ignored. If it fails, the record stays zero, the version reads 0
    // (below 522) and code 5 is pushed.
    driverIoControl(IOCTL_WD_VERSION, d_driverHandle, version, sizeof(version), false);
    if (loadLe32(version + wd_version::VERSION) < MIN_WINDRIVER_VERSION) {
        pushError(5, __FILE__, __LINE__);
        return false;
    }

    uint8_t scan[wd_scan::SIZE] = {};
    storeLe32(scan + wd_scan::VENDOR_ID, TARVIC7_VENDOR_ID);
    storeLe32(scan + wd_scan::PRODUCT_ID, TARVIC7_PRODUCT_ID);
    // Here too only the record counts: a failed scan reads as 0 devices, which triggers the retry
    // and then code 2.
    driverIoControl(IOCTL_WD_USB_SCAN_DEVICES, d_driverHandle, scan, sizeof(scan), false);
    uint32_t found = loadLe32(scan + wd_scan::DEVICE_COUNT);
    d_deviceCount = static_cast<int32_t>(found);
    if (found == 0) {
        storeLe32(scan + wd_scan::VENDOR_ID, TARVIC7_VENDOR_ID);
        storeLe32(scan + wd_scan::PRODUCT_ID, TARVIC7_PRODUCT_ID_2);
        driverIoControl(IOCTL_WD_USB_SCAN_DEVICES, d_driverHandle, scan, sizeof(scan), false);
        found = loadLe32(scan + wd_scan::DEVICE_COUNT);
        d_deviceCount = static_cast<int32_t>(found);
    }
    if (found == 0) {
        pushError(2, __FILE__, __LINE__);
        return false;
    }
    // Compared unsigned: a count with the top bit set is too many, not none.
    if (found > static_cast<uint32_t>(MAX_USB_DEVICE)) {
        pushError(3, __FILE__, __LINE__);
        return false;
    }

    // found is at most 4 here, so every index fits d_devices. A registration failure stops the
    // loop with earlier devices left registered and the driver handle open; resetDevice's result
    // is not checked.
    for (int32_t i = 0; i < d_deviceCount; ++i) {
        d_devices[i].scanId = loadLe32(scan + wd_scan::SCAN_IDS + 4 * static_cast<size_t>(i));
        if (!registerDevice(i)) return false;
        resetDevice(i);
    }
    return true;
}

void USBWinDriver::close() {
    // A scan may have reported more devices than there are slots.
    const int32_t slots = d_deviceCount < MAX_USB_DEVICE ? d_deviceCount : MAX_USB_DEVICE;
    // Every slot up to the count is unregistered, including one whose deviceHandle is 0;
    // d_deviceCount is not reset.
    for (int32_t i = 0; i < slots; ++i) unregisterDevice(i);
    if (d_driverHandle != nullptr) {
        CloseHandle(d_driverHandle);
        d_driverHandle = nullptr;
    }
}

bool USBWinDriver::registerDevice(int32_t deviceIndex) {
    DeviceSlot& slot = d_devices[deviceIndex];
    uint8_t record[wd_register::SIZE] = {};
    storeLe32(record + wd_register::SCAN_ID, slot.scanId);
    for (size_t k = 0; k < 3; ++k)
        storeLe32(record + wd_register::PARAMS + 4 * k, slot.registerParams[k]);
    driverIoControl(IOCTL_WD_USB_REGISTER, d_driverHandle, record, sizeof(record), false);
    const uint32_t handle = loadLe32(record + wd_register::DEVICE_HANDLE);
    // A handle of 0 in the returned record means the driver did not register the device, and the
    // slot then keeps its old handle.
    if (handle == 0) return false;
    slot.deviceHandle = handle;
    std::memcpy(slot.deviceInfo, record + wd_register::DEVICE_INFO, sizeof(slot.deviceInfo));
    return true;
}

int32_t USBWinDriver::unregisterDevice(int32_t deviceIndex) {
    uint8_t record[wd_register::SIZE] = {};
    storeLe32(record + wd_register::DEVICE_HANDLE, d_devices[deviceIndex].deviceHandle);
    return driverIoControl(IOCTL_WD_USB_UNREGISTER, d_driverHandle, record, sizeof(record),
                           false);
}

int32_t USBWinDriver::resetDevice(int32_t deviceIndex) {
    // The reset record is just the 4-byte device handle, passed by address.
    static_assert(sizeof(DeviceSlot::deviceHandle) == wd_reset::SIZE);
    return driverIoControl(IOCTL_WD_USB_RESET_DEVICE, d_driverHandle,
                           &d_devices[deviceIndex].deviceHandle, wd_reset::SIZE, false);
}

int32_t USBWinDriver::transfer(int32_t deviceIndex, uint32_t pipe, uint32_t read,
                               uint32_t options, const void* buffer, int32_t byteCount,
                               int32_t timeout, const uint8_t* setupPacket, bool readBack) {
    uint8_t record[wd_transfer::SIZE] = {};
    storeLe32(record + wd_transfer::DEVICE_HANDLE, d_devices[deviceIndex].deviceHandle);
    storeLe32(record + wd_transfer::PIPE, pipe);
    storeLe32(record + wd_transfer::READ, read);
    storeLe32(record + wd_transfer::OPTIONS, options);
    storeBufferAddress(record, buffer);
    storeLe32(record + wd_transfer::BYTE_COUNT, static_cast<uint32_t>(byteCount));
    storeLe32(record + wd_transfer::TIMEOUT, static_cast<uint32_t>(timeout));
    if (setupPacket != nullptr) std::memcpy(record + wd_transfer::SETUP, setupPacket, 8);
    const int32_t result =
        driverIoControl(IOCTL_WD_USB_TRANSFER, nullptr, record, sizeof(record), true);
    if (!readBack) return result;
    // A driver that cannot be reached leaves the record zero, so SUCCESS reads 0 and the call
    // returns -1, as a failed transfer does; otherwise the count the driver wrote is returned.
    if (loadLe32(record + wd_transfer::SUCCESS) == 0) return -1;
    return static_cast<int32_t>(loadLe32(record + wd_transfer::TRANSFERRED));
}

int32_t USBWinDriver::controlRead(uint8_t* buffer, int32_t byteCount, const uint8_t* setupPacket,
                                  int32_t timeout, int32_t deviceIndex) {
    // Pipe 0 is the USB default control endpoint; read set to 1 marks the device-to-host
    // direction.
    return transfer(deviceIndex, 0, 1, 0, buffer, byteCount, timeout, setupPacket, true);
}

int32_t USBWinDriver::controlWrite(const uint8_t* buffer, int32_t byteCount,
                                   const uint8_t* setupPacket, int32_t timeout,
                                   int32_t deviceIndex) {
    return transfer(deviceIndex, 0, 0, 0, buffer, byteCount, timeout, setupPacket, true);
}

int32_t USBWinDriver::bulkRead(uint8_t* buffer, int32_t byteCount, int32_t timeout,
                               int32_t deviceIndex) {
    return transfer(deviceIndex, DATA_PIPE, 1, 0, buffer, byteCount, timeout, nullptr, true);
}

int32_t USBWinDriver::haltPipe(int32_t deviceIndex) {
    // readBack is false, so the ioctl's own result is returned rather than the record's success
    // field.
    return transfer(deviceIndex, DATA_PIPE, 0, wd_transfer::OPTION_HALT, nullptr, 0, 0, nullptr,
                    false);
}

int32_t USBWinDriver::resetPipe(uint32_t pipe, int32_t deviceIndex) {
    return transfer(deviceIndex, pipe, 0, 0, nullptr, 0, 0, nullptr, false);
}

windrvr::QueueOutcome USBWinDriver::controlQueue(std::span<const windrvr::ControlRequest> requests,
                                                 const windrvr::QueueCallbacks& callbacks,
                                                 int32_t deviceIndex) {
    // What the caller sees unless the driver answers.
    windrvr::QueueOutcome outcome = windrvr::QueueOutcome::noneSent(requests.size());
    uint8_t record[wd_queue::SIZE] = {};
    storeLe32(record + wd_queue::DEVICE_HANDLE, d_devices[deviceIndex].deviceHandle);
    storeLe32(record + wd_queue::COUNT, static_cast<uint32_t>(requests.size()));
    // The record holds only addresses, so the requests, the callbacks and the local outcome must
    // outlive the ioctl. The driver reports by writing into outcome, and the ioctl's return value
    // is not consulted.
    storeAddress(record + wd_queue::REQUESTS, requests.data());
    storeAddress(record + wd_queue::CALLBACKS, &callbacks);
    storeAddress(record + wd_queue::OUTCOME, &outcome);
    driverIoControl(IOCTL_WD_USB_QUEUE, nullptr, record, sizeof(record), true);
    return outcome;
}
