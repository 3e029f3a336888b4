// The oscilloscope's EEPROM as the command line reaches it: through the
// device class the window uses, opened as the window opens it, then one
// vendor request per 64-byte block read (C7) and per byte written (D1),
// handed to the driver as one queue (USB::queueEeprom) so that a USB/IP bus
// keeps several in flight. Every EEPROM read of
// the command line is `read` and every write is `write`, so that what must
// hold around the writes belongs here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/firmware_image.h"
#include "tools/romwrite-cli/context.h"
#include "tools/romwrite/usb.h"

namespace cli {

// The whole EEPROM, as --read saves it and the verify compares it.
constexpr int32_t EEPROM_BYTES = IMAGE_BUFFER_SIZE;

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
        int32_t written = 0;  // the addresses before `at`, every one acknowledged
        Stop stop = none;
        uint16_t at = 0;  // the address that failed, or the next one when interrupted
        // The writes sent after the failed one, while it was in flight: how
        // many the oscilloscope took anyway, and how many of unknown fate
        // (taken or not: the connection was lost or nothing came).
        int32_t acknowledgedAfter = 0;
        int32_t unknownAfter = 0;
    };
    // Writes image[a] to each address a, in order, one byte per request,
    // with `progress` told as each is acknowledged. At the first write the
    // device does not take, nothing more is sent; once interrupted, nothing
    // more is sent either, and the writes in flight are waited for.
    Writes write(const uint8_t* image, const std::vector<uint16_t>& addresses, Progress& progress);

private:
    Context& d_context;
    USB d_usb;
};

}  // namespace cli
