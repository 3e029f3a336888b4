/*
 * Carries out USB's device operations over the USBVendorSpecificCommand connection that open
 * makes. Each method first checks that a connection with a driver exists. It then sends one vendor
 * request to device 0, or makes one control, pipe or queue call on the driver. Failed register,
 * data-buffer and C5 requests are recorded with pushError, while the others only return false.
 * Relays are switched by sequences of port writes. s_relayState keeps the last state, so that only
 * the groups that changed are pulsed.
 */
#include "tools/romwrite/usb.h"

#include <cassert>
#include <new>
#include <vector>

#include "kernel/tarvic7_error.h"
#include "kernel/usb_vendor_specific_command.h"

// Shared by every USB object and starts at 0, so the first setRelays pulses every group whose bits
// are set in its state.
uint8_t s_relayState = 0;
// commandB6 sends this as it stands, as the setup of a control write with no data.
SetupPacket s_setupB6 = {0x40, 0xB6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

constexpr int32_t DEVICE = 0;  // the first device found
constexpr int32_t OPEN_TIMEOUT = 500;
constexpr uint16_t PRODUCT_IDS[] = {TARVIC7_PRODUCT_ID, TARVIC7_PRODUCT_ID_2};

// Relay lines, visited in this order; a two-line group has two bits.
struct RelayGroup {
    uint8_t mask;
    uint8_t lower;
    uint8_t higher;  // 0 for a single line
};
constexpr RelayGroup RELAY_GROUPS[] = {
    {0x01, 0x01, 0x00}, {0x06, 0x02, 0x04}, {0x08, 0x08, 0x00}, {0x30, 0x10, 0x20}};

// Index of the flag byte in a B1/B3 block, or -1 without a version.
int flagIndex(int8_t hwVersion) {
    switch (hwVersion) {
    case _HW1:
    case _HW2:
        return 18;
    case _HW3:
        return 20;
    default:
        return -1;
    }
}

}  // namespace

USB::USB() : p_command(nullptr) {}

// Without a connection there is nothing to send a request on.
bool USB::ready() const { return p_command != nullptr && p_command->p_driver != nullptr; }

USB::~USB() { USB::close(); }

void USB::setHwVersion(int8_t hwVersion_) {
    Hardware::setHwVersion(hwVersion_);
    if (p_command == nullptr) return;
    // The base class has just taken the new version, and an open connection gets the matching
    // lengths here. Without a connection, open passes the lengths later.
    p_command->setLengths(d_regLenA, d_regLenB, d_regLenC);
}

bool USB::open(int8_t hwVersion_, int32_t size) {
    // When the base refuses, the old connection, if any, stays as it was.
    if (!Hardware::open(hwVersion_, size)) return false;
    // An open device is opened anew: the old connection goes first, so its
    // registrations and driver handle do not outlive it.
    if (p_command != nullptr) {
        delete p_command;
        p_command = nullptr;
    }
    p_command = new (std::nothrow) USBVendorSpecificCommand;
    if (p_command == nullptr) return false;
    // After a failed step p_command stays allocated until close or the next open deletes it.
    if (!p_command->open(d_regLenA, d_regLenB, d_regLenC)) return false;
    if (!commandD0(OPEN_TIMEOUT)) return false;
    // Puts the relays into a known pattern; the result of this call is not checked.
    resetRelays(OPEN_TIMEOUT);
    return true;
}

void USB::close() {
    Hardware::close();
    if (p_command != nullptr) {
        delete p_command;
        p_command = nullptr;
    }
}

bool USB::writePort(uint8_t value, int32_t timeout) {
    if (!ready()) return false;
    return p_command->requestB5(value, timeout, DEVICE);
}

bool USB::setRelays(uint8_t state, int32_t timeout) {
    // XOR gives the bits that differ from the last state. Going from 0x00 to 0x05 gives changed
    // 0x05, so groups 0x01 and 0x06 are pulsed while 0x08 and 0x30 are skipped.
    const uint8_t changed = s_relayState ^ state;
    for (const RelayGroup& group : RELAY_GROUPS) {
        const uint8_t mask = group.mask;
        if ((changed & mask) == 0) continue;
        const uint8_t v = state & mask;
        const uint8_t off = static_cast<uint8_t>(~mask);
        // Every group's pulse both starts and ends with 0x00 on the port.
        writePort(0x00, timeout);
        if (group.higher == 0) {
            // With 0x08 set, group 0x08 sends 0x00, 0x08, 0x00; with it clear, it sends 0x00,
            // 0xF7, 0x00.
            writePort(v != 0 ? mask : off, timeout);
        } else {
            const uint8_t lower = group.lower;
            const uint8_t higher = group.higher;
            // For group 0x06 with state bits 0x04, v is the higher line, so the port gets 0x00,
            // 0xF9, 0x00, 0x04, 0x00. A v of 0x06 matches no branch, and only the two 0x00 writes
            // go out.
            if (v == 0) {
                writePort(off, timeout);
            } else if (v == lower) {
                writePort(mask, timeout);
            } else if (v == higher) {
                writePort(off, timeout);
                writePort(0x00, timeout);
                writePort(higher, timeout);
            }
        }
        writePort(0x00, timeout);
    }
    // The results of writePort are not looked at, so the state is stored and true is returned in
    // every case.
    s_relayState = state;
    return true;
}

bool USB::resetRelays(int32_t timeout) {
    // Bits 0 to 5 are visited in turn. Each gets 0x00 and then its complement, so n = 2 gives
    // 0xFB, which is the off pattern that setRelays uses. s_relayState is left untouched.
    for (int n = 0; n < 6; ++n) {
        writePort(0x00, timeout);
        writePort(static_cast<uint8_t>(~(1u << n)), timeout);
    }
    writePort(0x00, timeout);
    return true;
}

bool USB::readDataBuffer(int32_t timeout) {
    assert(p_buffer != 0);
    assert(d_bufferSize > 0);
    // The read goes into the buffer: never more than it holds.
    assert(d_dataSize <= d_bufferSize);
    if (!ready()) return false;
    if (p_command->p_driver->bulkRead(p_buffer, d_dataSize, timeout, DEVICE) == -1) {
        pushError(8, __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool USB::writeRegsB1(uint8_t* reg_p, int32_t timeout) {
    assert(reg_p != 0);
    // The flag byte, at index 18 for _HW1 and _HW2 or 20 for _HW3, is set to 1 only when it lies
    // below d_regLenA. The caller's block is changed even when no connection is ready.
    if (const int flag = flagIndex(d_hwVersion); flag >= 0 && flag < d_regLenA) reg_p[flag] = 1;
    if (!ready()) return false;
    if (!p_command->requestB1(reg_p, timeout, DEVICE)) {
        pushError(6, __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool USB::writeRegsB3(uint8_t* reg_p, int32_t timeout) {
    assert(reg_p != 0);
    // As in writeRegsB1, the flag is set in the caller's block before the connection is checked.
    if (const int flag = flagIndex(d_hwVersion); flag >= 0 && flag < d_regLenA) reg_p[flag] = 1;
    if (!ready()) return false;
    if (!p_command->requestB3(reg_p, timeout, DEVICE)) {
        pushError(6, __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool USB::readRegsC4(uint8_t* reg_p, int32_t timeout) {
    assert(reg_p != 0);
    if (!ready()) return false;
    if (!p_command->requestC4(reg_p, timeout, DEVICE)) {
        pushError(6, __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool USB::writeRegsB2(uint8_t* reg_p, int32_t timeout) {
    assert(reg_p != 0);
    if (!ready()) return false;
    if (!p_command->requestB2(reg_p, timeout, DEVICE)) {
        pushError(6, __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool USB::readRegC5(uint8_t* value, int32_t timeout) {
    if (!ready()) return false;
    if (!p_command->requestC5(value, timeout, DEVICE)) {
        pushError(7, __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool USB::writeRegB4(uint8_t value, int32_t timeout) {
    if (!ready()) return false;
    if (!p_command->requestB4(value, timeout, DEVICE)) {
        pushError(6, __FILE__, __LINE__);
        return false;
    }
    return true;
}

// writeEeprom, readEeprom, commandD0, readC6 and readC0 report failure only through their result
// and push no error.
bool USB::writeEeprom(const uint8_t* file_p, uint16_t address, int32_t length, int32_t timeout) {
    assert(file_p != 0);
    if (!ready()) return false;
    return p_command->requestD1(file_p, address, length, timeout, DEVICE);
}

bool USB::readEeprom(uint8_t* file_p, uint16_t addr_, int32_t timeout) {
    assert(file_p != 0);
    assert(addr_ > 0);
    if (!ready()) return false;
    return p_command->requestC7(file_p, addr_, timeout, DEVICE);
}

bool USB::commandD0(int32_t timeout) {
    if (!ready()) return false;
    return p_command->requestD0(timeout, DEVICE);
}

bool USB::readC6(uint8_t* value, int32_t timeout) {
    if (!ready()) return false;
    uint8_t byte = 0;
    // value is written only on success. On failure it keeps what the caller had.
    if (!p_command->requestC6(&byte, timeout, DEVICE)) return false;
    *value = byte;
    return true;
}

bool USB::readC0(int32_t* transferFailed, int32_t timeout) {
    if (!ready()) {
        *transferFailed = 1;
        return false;
    }
    return p_command->requestC0(transferFailed, timeout, DEVICE);
}

bool USB::commandB6(int32_t timeout) {
    if (!ready()) return false;
    // controlWrite returns -1 on failure; any other value counts as success.
    return p_command->p_driver->controlWrite(nullptr, 0, s_setupB6.data(), timeout, DEVICE) != -1;
}

int32_t USB::resetDataPipe() {
    if (!ready()) return -1;
    return p_command->p_driver->resetPipe(DATA_PIPE, DEVICE);
}

int32_t USB::haltDataPipe() {
    if (!ready()) return -1;
    return p_command->p_driver->haltPipe(DEVICE);
}

windrvr::QueueOutcome USB::queueEeprom(std::span<const EepromRequest> requests,
                                       const windrvr::QueueCallbacks& callbacks, int32_t timeout) {
    // One queued request for each request given, in the same order.
    std::vector<windrvr::ControlRequest> queue;
    queue.reserve(requests.size());
    for (const EepromRequest& r : requests) {
        if (r.kind == EepromRequest::write) {
            queue.push_back(USBVendorSpecificCommand::queuedD1(r.data, r.address, timeout));
            continue;
        }
        assert(r.data.size() == EEPROM_READ_SIZE);
        assert(r.address > 0);
        // first<EEPROM_READ_SIZE>() makes the fixed-size span that queuedC7 takes, and the assert
        // above keeps it inside data in debug builds.
        queue.push_back(USBVendorSpecificCommand::queuedC7(r.data.first<EEPROM_READ_SIZE>(), r.address, timeout));
    }
    // The whole queue is built before this check. Without a connection, noneSent is given the full
    // count of requests.
    if (!ready()) return windrvr::QueueOutcome::noneSent(queue.size());
    return p_command->p_driver->controlQueue(queue, callbacks, DEVICE);
}

uint16_t USB::vendorId() { return TARVIC7_VENDOR_ID; }

std::span<const uint16_t> USB::productIds() { return PRODUCT_IDS; }
