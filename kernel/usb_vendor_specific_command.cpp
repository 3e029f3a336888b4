/*
 * Sends the device's vendor control requests through a USBWinDriver that open creates, each
 * request pairing a caller buffer with a fixed eight-byte setup packet. The packets are
 * process-wide globals: setLengths writes the register-block lengths into their wLength bytes, and
 * requestD1 and requestC7 write the EEPROM address into wValue. These edits are therefore seen by
 * every instance and every later call. open must succeed before any request, since the requests
 * use p_driver without checking it. queuedD1 and queuedC7 build queue entries from packet copies
 * and leave the globals alone.
 */
#include "kernel/usb_vendor_specific_command.h"

#include <new>

namespace {

// bmRequestType: host to device / device to host, vendor, device recipient.
constexpr uint8_t OUT = 0x40;
constexpr uint8_t IN = 0xC0;
// Byte offsets in the standard USB setup packet: bmRequestType 0, bRequest 1, wValue 2 and 3,
// wIndex 4 and 5, wLength 6 and 7.
constexpr size_t LENGTH_LOW = 6;  // low byte of wLength
constexpr size_t VALUE_LOW = 2;   // wValue
constexpr size_t VALUE_HIGH = 3;
constexpr int32_t PORT_PAUSE_MS = 20;

// Little-endian, as USB requires: address 0x1234 puts 0x34 in byte 2 and 0x12 in byte 3.
void patchAddress(SetupPacket& packet, uint16_t address) {
    packet[VALUE_LOW] = static_cast<uint8_t>(address);
    packet[VALUE_HIGH] = static_cast<uint8_t>(address >> 8);
}

windrvr::ControlRequest queued(const SetupPacket& packet, std::span<uint8_t> data, uint16_t address,
                               int32_t timeout) {
    // The timeout is converted to unsigned, so -1 becomes 4294967295.
    windrvr::ControlRequest request{packet, data, static_cast<uint32_t>(timeout)};
    patchAddress(request.setup, address);
    return request;
}

}  // namespace

// The wLength of 0xFF here is replaced by setLengths for B1, B2, B3 and C4. The 0x40 for D1 and C7
// is 64, the EEPROM_READ_SIZE that requestC7 reads.
SetupPacket s_setupB1 = {OUT, 0xB1, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00};
SetupPacket s_setupB2 = {OUT, 0xB2, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00};
SetupPacket s_setupB3 = {OUT, 0xB3, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00};
SetupPacket s_setupC0 = {IN, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
SetupPacket s_setupC4 = {IN, 0xC4, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00};
SetupPacket s_setupC5 = {IN, 0xC5, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
SetupPacket s_setupD0 = {OUT, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
SetupPacket s_setupC6 = {IN, 0xC6, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
SetupPacket s_setupD1 = {OUT, 0xD1, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00};
SetupPacket s_setupB4 = {OUT, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
SetupPacket s_setupB5 = {OUT, 0xB5, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
SetupPacket s_setupC7 = {IN, 0xC7, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00};

USBVendorSpecificCommand::USBVendorSpecificCommand()
    : d_lenB1B3(0), d_lenC4(0), d_lenB2(0), p_driver(nullptr) {}

USBVendorSpecificCommand::~USBVendorSpecificCommand() { releaseDriver(); }

// The driver is opened before the lengths are set. A failed open therefore leaves the packets
// unchanged and keeps the driver object until releaseDriver or the destructor.
bool USBVendorSpecificCommand::open(int32_t lenB1B3_, int32_t lenC4_, int32_t lenB2_) {
    p_driver = new (std::nothrow) USBWinDriver;
    if (p_driver == nullptr) return false;
    if (!p_driver->open()) return false;
    setLengths(lenB1B3_, lenC4_, lenB2_);
    return true;
}

void USBVendorSpecificCommand::setLengths(int32_t lenB1B3_, int32_t lenC4_, int32_t lenB2_) {
    d_lenB1B3 = lenB1B3_;
    d_lenC4 = lenC4_;
    d_lenB2 = lenB2_;
    // Only the low byte is stored and byte 7 stays 0, so the announced wLength tops out at 255.
    s_setupB2[LENGTH_LOW] = static_cast<uint8_t>(lenB2_);
    s_setupB3[LENGTH_LOW] = static_cast<uint8_t>(lenB1B3_);
    s_setupB1[LENGTH_LOW] = static_cast<uint8_t>(lenB1B3_);
    s_setupC4[LENGTH_LOW] = static_cast<uint8_t>(lenC4_);
}

void USBVendorSpecificCommand::releaseDriver() {
    // Deleting runs USBWinDriver's destructor, which closes the connection. Nulling the pointer
    // means a second call deletes nothing.
    delete p_driver;
    p_driver = nullptr;
}

bool USBVendorSpecificCommand::requestB1(uint8_t* reg_p, int32_t timeout, int32_t deviceIndex) {
    // Any result but -1 counts as done, so a transfer that moved fewer bytes than asked still
    // returns true.
    return p_driver->controlWrite(reg_p, d_lenB1B3, s_setupB1.data(), timeout, deviceIndex) != -1;
}

bool USBVendorSpecificCommand::requestB3(uint8_t* reg_p, int32_t timeout, int32_t deviceIndex) {
    return p_driver->controlWrite(reg_p, d_lenB1B3, s_setupB3.data(), timeout, deviceIndex) != -1;
}

bool USBVendorSpecificCommand::requestB2(uint8_t* reg_p, int32_t timeout, int32_t deviceIndex) {
    return p_driver->controlWrite(reg_p, d_lenB2, s_setupB2.data(), timeout, deviceIndex) != -1;
}

bool USBVendorSpecificCommand::requestC4(uint8_t* reg_p, int32_t timeout, int32_t deviceIndex) {
    return p_driver->controlRead(reg_p, d_lenC4, s_setupC4.data(), timeout, deviceIndex) != -1;
}

bool USBVendorSpecificCommand::requestC0(int32_t* transferFailed, int32_t timeout,
                                         int32_t deviceIndex) {
    // Zero before the read, so a read that moves no byte compares as "not 1".
    uint8_t status = 0;
    if (p_driver->controlRead(&status, 1, s_setupC0.data(), timeout, deviceIndex) == -1) {
        *transferFailed = 1;
        return false;
    }
    *transferFailed = 0;
    // Example: a status byte of 2 gives false with *transferFailed at 0; only a driver failure
    // sets it to 1.
    return status == 1;
}

bool USBVendorSpecificCommand::requestC5(uint8_t* value, int32_t timeout, int32_t deviceIndex) {
    uint8_t reg = 0;
    const bool done =
        p_driver->controlRead(&reg, 1, s_setupC5.data(), timeout, deviceIndex) != -1;
    *value = reg;
    return done;
}

bool USBVendorSpecificCommand::requestC6(uint8_t* value, int32_t timeout, int32_t deviceIndex) {
    return p_driver->controlRead(value, 1, s_setupC6.data(), timeout, deviceIndex) != -1;
}

bool USBVendorSpecificCommand::requestD0(int32_t timeout, int32_t deviceIndex) {
    return p_driver->controlWrite(nullptr, 0, s_setupD0.data(), timeout, deviceIndex) != -1;
}

bool USBVendorSpecificCommand::requestD1(const uint8_t* data, uint16_t address, int32_t length,
                                         int32_t timeout, int32_t deviceIndex) {
    // Patches the shared packet in place, so the address stays in s_setupD1 until the next
    // requestD1.
    patchAddress(s_setupD1, address);
    return p_driver->controlWrite(data, length, s_setupD1.data(), timeout, deviceIndex) != -1;
}

bool USBVendorSpecificCommand::requestC7(uint8_t* buffer, uint16_t address, int32_t timeout,
                                         int32_t deviceIndex) {
    patchAddress(s_setupC7, address);
    return p_driver->controlRead(buffer, EEPROM_READ_SIZE, s_setupC7.data(), timeout, deviceIndex) !=
           -1;
}

bool USBVendorSpecificCommand::requestB4(uint8_t value, int32_t timeout, int32_t deviceIndex) {
    uint8_t copy = value;
    return p_driver->controlWrite(&copy, 1, s_setupB4.data(), timeout, deviceIndex) != -1;
}

bool USBVendorSpecificCommand::requestB5(uint8_t value, int32_t timeout, int32_t deviceIndex) {
    uint8_t copy = value;
    const bool done =
        p_driver->controlWrite(&copy, 1, s_setupB5.data(), timeout, deviceIndex) != -1;
    // Waits 20 ms after the write, whether or not it succeeded.
    Sleep(PORT_PAUSE_MS);
    return done;
}

windrvr::ControlRequest USBVendorSpecificCommand::queuedD1(std::span<uint8_t> data, uint16_t address,
                                                           int32_t timeout) {
    return queued(s_setupD1, data, address, timeout);
}

windrvr::ControlRequest USBVendorSpecificCommand::queuedC7(std::span<uint8_t, EEPROM_READ_SIZE> buffer,
                                                           uint16_t address, int32_t timeout) {
    return queued(s_setupC7, buffer, address, timeout);
}
