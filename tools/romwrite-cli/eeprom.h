// The oscilloscope's EEPROM as the command line reaches it: through the
// device class the window uses, one request per 64-byte block read and per
// byte written. Every EEPROM read of the command line is `read` and every
// write is `write`, so that what must hold around the writes, and a
// transport that keeps requests in flight, belong here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/romwrite-cli/cli.h"
#include "tools/romwrite/usb.h"

namespace cli {

class Eeprom {
public:
    // Observes the driver's transfers (a read that brings fewer bytes than
    // asked is a failed read) for as long as it lives.
    explicit Eeprom(Context& context);
    ~Eeprom();
    Eeprom(const Eeprom&) = delete;
    Eeprom& operator=(const Eeprom&) = delete;

    // The window's open: command D0, then the relay reset writes.
    bool open();

    struct ReadFailure {
        int32_t address;  // of the block whose read failed
        std::string why;
    };
    // Reads [first, end) into `contents` (indexed by address); address 0
    // cannot be read. The last block is moved back so that no read runs
    // past the EEPROM's end.
    std::optional<ReadFailure> read(int32_t first, int32_t end, std::vector<uint8_t>& contents);

    struct Writes {
        enum Stop { none, failed, interrupted };
        int32_t written = 0;
        Stop stop = none;
        uint16_t at = 0;  // the address that failed, or the next one when interrupted
    };
    // Writes image[a] to each address a, in order, one byte per request,
    // with `progress` told after each; stops at the first write the device
    // does not take, and after the byte in flight once interrupted.
    Writes write(const uint8_t* image, const std::vector<uint16_t>& addresses, Progress& progress);

private:
    Context& d_context;
    USB d_usb;
    uint32_t d_lastMoved = 0;  // of the last transfer served
    bool d_seen = false;       // whether one was served since asked
};

}  // namespace cli
