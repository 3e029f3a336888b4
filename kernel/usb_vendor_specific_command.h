// The oscilloscope's vendor requests, one call each, over the driver
// connection this object owns.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kernel/hardware.h"
#include "kernel/usb_windriver.h"

using SetupPacket = std::array<uint8_t, 8>;

// One process-wide setup packet per request, patched in place.
extern SetupPacket s_setupB1, s_setupB2, s_setupB3, s_setupC0, s_setupC4, s_setupC5,
    s_setupD0, s_setupC6, s_setupD1, s_setupB4, s_setupB5, s_setupC7;

class USBVendorSpecificCommand {
public:
    USBVendorSpecificCommand();
    virtual ~USBVendorSpecificCommand();

    bool open(int32_t lenB1B3_, int32_t lenC4_, int32_t lenB2_);
    void setLengths(int32_t lenB1B3_, int32_t lenC4_, int32_t lenB2_);
    void releaseDriver();

    bool requestB1(uint8_t* reg_p, int32_t timeout, int32_t deviceIndex);
    bool requestB3(uint8_t* reg_p, int32_t timeout, int32_t deviceIndex);
    bool requestB2(uint8_t* reg_p, int32_t timeout, int32_t deviceIndex);
    bool requestC4(uint8_t* reg_p, int32_t timeout, int32_t deviceIndex);
    bool requestC0(int32_t* transferFailed, int32_t timeout, int32_t deviceIndex);
    bool requestC5(uint8_t* value, int32_t timeout, int32_t deviceIndex);
    bool requestC6(uint8_t* value, int32_t timeout, int32_t deviceIndex);
    bool requestD0(int32_t timeout, int32_t deviceIndex);
    bool requestD1(const uint8_t* data, uint16_t address, int32_t length, int32_t timeout,
                   int32_t deviceIndex);
    bool requestC7(uint8_t* buffer, uint16_t address, int32_t timeout, int32_t deviceIndex);
    bool requestB4(uint8_t value, int32_t timeout, int32_t deviceIndex);
    bool requestB5(uint8_t value, int32_t timeout, int32_t deviceIndex);

    // Beside the requests above: D1 and C7 as entries of a queue that the
    // driver connection sends in one call (USBWinDriver::controlQueue), each
    // with a copy of this layer's packet whose wValue is the address; the
    // process-wide packets are left as they are. A D1 entry's data is only
    // read; a C7 entry reads EEPROM_READ_SIZE bytes into `buffer`.
    static windrvr::ControlRequest queuedD1(std::span<uint8_t> data, uint16_t address, int32_t timeout);
    static windrvr::ControlRequest queuedC7(std::span<uint8_t, EEPROM_READ_SIZE> buffer, uint16_t address,
                                            int32_t timeout);

    int32_t d_lenB1B3;
    int32_t d_lenC4;
    int32_t d_lenB2;
    USBWinDriver* p_driver;
};
