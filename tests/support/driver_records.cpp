/*
 * Builds the driver's request records byte by byte at fixed offsets, sends each through
 * DeviceIoControl on a handle opened for that one request, and reads the driver's answer back out
 * of the same record. Scanning gives ids, registering an id gives a device handle, and transfers
 * on that handle carry a setup packet and the caller's buffer; registerOnlyDevice chains the first
 * two for the common single-device case.
 */
#include "tests/support/driver_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/usb_windriver.h"

namespace test {

BOOL ioControl(uint32_t code, std::vector<uint8_t>& record) {
    HANDLE h = CreateFileA(WD_DEVICE_PATH, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    // No output buffer is passed; the driver answers by writing into the input record, which
    // callers read back after the call.
    const BOOL result = DeviceIoControl(h, code, record.data(), static_cast<DWORD>(record.size()),
                                        nullptr, 0, &returned, nullptr);
    CloseHandle(h);
    return result;
}

std::vector<uint32_t> scanIds(uint16_t vendorId, uint16_t productId) {
    // The record starts zeroed, so every field not stored below reaches the driver as 0.
    std::vector<uint8_t> record(wd_scan::SIZE, 0);
    storeLe32(&record[wd_scan::VENDOR_ID], vendorId);
    storeLe32(&record[wd_scan::PRODUCT_ID], productId);
    EXPECT_TRUE(ioControl(IOCTL_WD_USB_SCAN_DEVICES, record));
    std::vector<uint32_t> ids;
    // The count is capped at the id array's length so a larger answer never reads past the record.
    const uint32_t count = std::min<uint32_t>(loadLe32(&record[wd_scan::DEVICE_COUNT]),
                                              wd_scan::MAX_IDS);
    for (uint32_t i = 0; i < count; ++i) ids.push_back(loadLe32(&record[wd_scan::SCAN_IDS + 4 * i]));
    return ids;
}

std::vector<uint8_t> registerRecord(uint32_t scanId) {
    std::vector<uint8_t> record(wd_register::SIZE, 0);
    storeLe32(&record[wd_register::SCAN_ID], scanId);
    // The call's result is ignored; a refused registration shows up as a zero handle in the
    // returned record.
    ioControl(IOCTL_WD_USB_REGISTER, record);
    return record;
}

uint32_t registerDevice(uint32_t scanId) {
    return loadLe32(&registerRecord(scanId)[wd_register::DEVICE_HANDLE]);
}

uint32_t registerOnlyDevice() {
    const auto ids = scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID);
    EXPECT_EQ(ids.size(), 1u);
    // Zero or several matching devices give handle 0 after the failed expectation, so a test never
    // registers an arbitrary one.
    if (ids.size() != 1) return 0;
    const uint32_t handle = registerDevice(ids[0]);
    EXPECT_NE(handle, 0u);
    return handle;
}

TransferResult transfer(uint32_t handle, uint32_t pipe, uint32_t read, uint32_t options,
                        uint8_t* buffer, uint32_t count, uint32_t timeout,
                        const usb::UsbSetup& setup) {
    std::vector<uint8_t> record(wd_transfer::SIZE, 0);
    storeLe32(&record[wd_transfer::DEVICE_HANDLE], handle);
    storeLe32(&record[wd_transfer::PIPE], pipe);
    storeLe32(&record[wd_transfer::READ], read);
    storeLe32(&record[wd_transfer::OPTIONS], options);
    // The record carries the buffer's address, so the buffer must stay alive and hold `count`
    // bytes until ioControl returns.
    storeBufferAddress(record.data(), buffer);
    storeLe32(&record[wd_transfer::BYTE_COUNT], count);
    storeLe32(&record[wd_transfer::TIMEOUT], timeout);
    std::copy(setup.begin(), setup.end(), record.begin() + wd_transfer::SETUP);
    // Poisoned with 0xA5A5A5A5 so a driver that leaves these fields untouched reads back that
    // value rather than a plausible 0.
    storeLe32(&record[wd_transfer::TRANSFERRED], 0xA5A5A5A5);
    storeLe32(&record[wd_transfer::SUCCESS], 0xA5A5A5A5);
    const BOOL result = ioControl(IOCTL_WD_USB_TRANSFER, record);
    return {result, loadLe32(&record[wd_transfer::TRANSFERRED]),
            loadLe32(&record[wd_transfer::SUCCESS])};
}

TransferResult control(uint32_t handle, const usb::UsbSetup& setup, uint8_t* buffer,
                       uint32_t count, uint32_t timeout) {
    // Control transfers go to pipe 0, and the setup packet's direction sets the read flag: an IN
    // request reads into the buffer, an OUT request sends from it.
    return transfer(handle, 0, usb::setupIn(setup) ? 1 : 0, 0, buffer, count, timeout, setup);
}

}  // namespace test
