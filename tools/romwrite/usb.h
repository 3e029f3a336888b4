// The oscilloscope on USB: every device operation as USB transfers, and the
// six relay lines driven by pulses on the output port.
#pragma once

#include <cstdint>

#include "kernel/hardware.h"
#include "kernel/usb_vendor_specific_command.h"

// Relay state last set by setRelays, for all USB objects.
extern uint8_t s_relayState;
extern SetupPacket s_setupB6;

class USB : public Hardware {
public:
    USB();
    ~USB() override;

    void setHwVersion(int8_t hwVersion_) override;
    bool open(int8_t hwVersion_, int32_t size) override;
    void close() override;

    bool writePort(uint8_t value, int32_t timeout) override;
    bool setRelays(uint8_t state, int32_t timeout) override;
    bool resetRelays(int32_t timeout) override;
    bool readDataBuffer(int32_t timeout) override;
    bool writeRegsB1(uint8_t* reg_p, int32_t timeout) override;
    bool writeRegsB3(uint8_t* reg_p, int32_t timeout) override;
    bool readRegsC4(uint8_t* reg_p, int32_t timeout) override;
    bool writeRegsB2(uint8_t* reg_p, int32_t timeout) override;
    bool readRegC5(uint8_t* value, int32_t timeout) override;
    bool writeRegB4(uint8_t value, int32_t timeout) override;
    bool writeEeprom(const uint8_t* file_p, uint16_t address, int32_t length,
                     int32_t timeout) override;
    bool readEeprom(uint8_t* file_p, uint16_t addr_, int32_t timeout) override;
    bool commandD0(int32_t timeout) override;
    bool readC6(uint8_t* value, int32_t timeout) override;
    bool readC0(int32_t* transferFailed, int32_t timeout) override;
    bool commandB6(int32_t timeout) override;
    int32_t resetDataPipe() override;
    int32_t haltDataPipe() override;

    USBVendorSpecificCommand* p_command;

private:
    bool ready() const;
};
