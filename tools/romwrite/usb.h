// The oscilloscope on USB: every device operation as USB transfers, and the
// six relay lines driven by pulses on the output port. Beside them, what
// the command line needs: the EEPROM's reads and writes handed to the
// driver as one queue. Its users see the device object and the queue, not
// the vendor requests or the driver connection beneath (kernel/).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kernel/hardware.h"
#include "platform/windrvr/control_queue.h"

class USBVendorSpecificCommand;

// Relay state last set by setRelays, for all USB objects.
extern uint8_t s_relayState;
extern std::array<uint8_t, 8> s_setupB6;  // a SetupPacket

// One EEPROM request of a queue (USB::queueEeprom): a write of data.size()
// bytes at `address` (request D1; the bytes are only read), or a read of
// EEPROM_READ_SIZE bytes from it into `data` (request C7).
struct EepromRequest {
    enum Kind { write, read };
    Kind kind;
    uint16_t address;
    std::span<uint8_t> data;
};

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

    // Beside the operations above: EEPROM writes and reads, in any mix and
    // in order, handed to the driver as one queue so that its bus may keep
    // several in flight; each is the vendor request layer's D1 or C7 on
    // device 0 with `timeout`, and each goes to `callbacks` as
    // platform/windrvr/control_queue.h says (in order, nothing sent after a
    // failure, `stop` asked before each send). A read needs room for
    // EEPROM_READ_SIZE bytes and an address above 0, as readEeprom does.
    // Without an open device nothing is sent: the first request fails.
    windrvr::QueueOutcome queueEeprom(std::span<const EepromRequest> requests,
                                      const windrvr::QueueCallbacks& callbacks, int32_t timeout);

    // The identifiers the oscilloscope is found by (the driver connection's
    // scan): for the programs that list or name the oscilloscopes.
    static uint16_t vendorId();
    static std::span<const uint16_t> productIds();

    USBVendorSpecificCommand* p_command;

private:
    bool ready() const;
};
