// Abstract device object: hardware version, register-block lengths, one
// owned data buffer, and the device operations a device class supplies.
#pragma once

#include <cstdint>

#ifdef NDEBUG
#error "preconditions are assertions that stay active in every build"
#endif

// Values accepted by setHwVersion; _HW1 is stored as _HW2.
constexpr int8_t _HW1 = 1;
constexpr int8_t _HW2 = 2;
constexpr int8_t _HW3 = 3;

// Bytes one readEeprom reads.
constexpr int32_t EEPROM_READ_SIZE = 64;

// Base for device classes: it owns the buffer and register lengths, and a subclass must define
// every pure virtual transfer below before it can be instantiated.
class Hardware {
public:
    Hardware();
    virtual ~Hardware();

    virtual void setHwVersion(int8_t hwVersion_);
    virtual bool open(int8_t hwVersion_, int32_t size);
    virtual void close();
    virtual bool allocBuffer(int32_t size_);
    virtual bool resizeBuffer(int32_t size);
    virtual bool reallocBuffer();
    virtual void freeBuffer();

    virtual bool writePort(uint8_t value, int32_t timeout) = 0;
    virtual bool setRelays(uint8_t state, int32_t timeout) = 0;
    virtual bool resetRelays(int32_t timeout) = 0;
    virtual bool readDataBuffer(int32_t timeout) = 0;
    virtual bool writeRegsB1(uint8_t* reg_p, int32_t timeout) = 0;
    virtual bool writeRegsB3(uint8_t* reg_p, int32_t timeout) = 0;
    virtual bool readRegsC4(uint8_t* reg_p, int32_t timeout) = 0;
    virtual bool writeRegsB2(uint8_t* reg_p, int32_t timeout) = 0;
    virtual bool readRegC5(uint8_t* value, int32_t timeout) = 0;
    virtual bool writeRegB4(uint8_t value, int32_t timeout) = 0;
    virtual bool writeEeprom(const uint8_t* file_p, uint16_t address, int32_t length,
                             int32_t timeout) = 0;
    virtual bool readEeprom(uint8_t* file_p, uint16_t addr_, int32_t timeout) = 0;
    virtual bool commandD0(int32_t timeout) = 0;
    virtual bool readC6(uint8_t* value, int32_t timeout) = 0;
    virtual bool readC0(int32_t* transferFailed, int32_t timeout) = 0;
    virtual bool commandB6(int32_t timeout) = 0;
    virtual int32_t resetDataPipe() = 0;
    virtual int32_t haltDataPipe() = 0;

    // 0 until setHwVersion runs; afterwards it is _HW2 or _HW3.
    int8_t d_hwVersion;
    // Owned array from new[], null when there is no buffer. It is freed by freeBuffer and by the
    // destructor through close.
    uint8_t* p_buffer;
    // Bytes in p_buffer; 0 after freeBuffer and after close.
    int32_t d_bufferSize;
    int32_t d_dataSize;
    // Size of the last buffer freed, which reallocBuffer allocates again; close resets it to 0.
    int32_t d_savedSize;
    // Set by setHwVersion: 19, 23 and 3 for version 1 and 2 boards, and 21, 25 and 3 for version
    // 3.
    int32_t d_regLenA;  // blocks of B1 and B3
    int32_t d_regLenB;  // block of C4
    int32_t d_regLenC;  // block of B2
};
