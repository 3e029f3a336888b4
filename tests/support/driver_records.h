// The driver's records as a program builds them, for tests that speak to
// "\\.\WINDRVR" directly: each request on a handle of its own, literal
// layouts from platform/windrvr/abi.h.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usb/usb.h"
#include "platform/win32/win32.h"

namespace test {

// DeviceIoControl's result for one request carrying `record`.
BOOL ioControl(uint32_t code, std::vector<uint8_t>& record);

// The scan ids the driver answers for these identifiers.
std::vector<uint32_t> scanIds(uint16_t vendorId, uint16_t productId);
// The registration record as answered.
std::vector<uint8_t> registerRecord(uint32_t scanId);
// The device handle a registration gives (0: refused).
uint32_t registerDevice(uint32_t scanId);
// Scans for vendor 0x0DA8 product 1 and registers the only device found.
uint32_t registerOnlyDevice();

// One transfer record's answer as the caller reads it back.
struct TransferResult {
    BOOL result;           // DeviceIoControl's
    uint32_t transferred;  // offset 28
    uint32_t success;      // offset 40
};

// Sends one transfer record; its out fields are poisoned first, so the
// answer shows what the driver wrote.
TransferResult transfer(uint32_t handle, uint32_t pipe, uint32_t read, uint32_t options,
                        uint8_t* buffer, uint32_t count, uint32_t timeout,
                        const usb::UsbSetup& setup);
TransferResult control(uint32_t handle, const usb::UsbSetup& setup, uint8_t* buffer,
                       uint32_t count, uint32_t timeout = 500);

}  // namespace test
