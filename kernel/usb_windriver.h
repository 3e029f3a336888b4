// Connection to the USB driver reached at "\\.\WINDRVR": version check,
// device scan, registration, reset and transfers, over the driver's records
// (platform/windrvr/abi.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <span>

#include "platform/win32/win32.h"
#include "platform/windrvr/abi.h"
#include "platform/windrvr/control_queue.h"

constexpr int32_t MAX_USB_DEVICE = 4;

constexpr uint16_t TARVIC7_VENDOR_ID = 0x0DA8;
constexpr uint16_t TARVIC7_PRODUCT_ID = 0x0001;
constexpr uint16_t TARVIC7_PRODUCT_ID_2 = 0x0011;  // tried when the first finds none
constexpr uint32_t MIN_WINDRIVER_VERSION = 522;

constexpr uint32_t DATA_PIPE = 0x82;  // IN endpoint 2

struct DeviceSlot {
    uint32_t scanId;
    uint32_t deviceHandle;  // 0 = not registered
    uint32_t registerParams[3];
    uint8_t deviceInfo[wd_register::DEVICE_INFO_SIZE];
};

// -1: no usable driver handle, nothing sent; else DeviceIoControl's result.
int32_t driverIoControl(uint32_t code, HANDLE driverHandle, void* record,
                        int32_t recordSize, bool ownHandle);

class USBWinDriver {
public:
    USBWinDriver();
    virtual ~USBWinDriver();

    bool open();
    void close();

    bool registerDevice(int32_t deviceIndex);
    int32_t unregisterDevice(int32_t deviceIndex);
    int32_t resetDevice(int32_t deviceIndex);

    // Bytes transferred, or -1.
    int32_t controlRead(uint8_t* buffer, int32_t byteCount, const uint8_t* setupPacket,
                        int32_t timeout, int32_t deviceIndex);
    int32_t controlWrite(const uint8_t* buffer, int32_t byteCount, const uint8_t* setupPacket,
                         int32_t timeout, int32_t deviceIndex);
    int32_t bulkRead(uint8_t* buffer, int32_t byteCount, int32_t timeout, int32_t deviceIndex);
    // The request's own result: nonzero done, 0 refused, -1 no driver.
    int32_t haltPipe(int32_t deviceIndex);
    int32_t resetPipe(uint32_t pipe, int32_t deviceIndex);

    // Beside the transfers above: control transfers on the device handed to
    // the driver as one queue request (IOCTL_WD_USB_QUEUE), so that its bus
    // may keep several in flight; control_queue.h holds the contract. Like a
    // transfer it opens a driver handle of its own. When the driver cannot
    // be reached, nothing is sent and the first request fails, unsent.
    windrvr::QueueOutcome controlQueue(std::span<const windrvr::ControlRequest> requests,
                                       const windrvr::QueueCallbacks& callbacks, int32_t deviceIndex);

    HANDLE d_driverHandle;
    DeviceSlot d_devices[MAX_USB_DEVICE];
    int32_t d_deviceCount;

private:
    int32_t transfer(int32_t deviceIndex, uint32_t pipe, uint32_t read, uint32_t options,
                     const void* buffer, int32_t byteCount, int32_t timeout,
                     const uint8_t* setupPacket, bool readBack);
};

// Receives the returned-byte count of every request; nothing reads it.
extern DWORD g_bytesReturned;
