// What a boot image holds, read without touching a device: the header's
// identifiers and, for a 0xB2 image, its chain of load records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct LoadRecord {
    size_t offset;     // of the record's header in the file
    uint16_t length;   // data bytes
    uint16_t address;  // load address
    bool last;         // bit 15 of the length word
};

struct ImageInfo {
    size_t size = 0;
    bool hasFormat = false;  // the image has a byte 0
    uint8_t format = 0;      // byte 0
    bool hasIds = false;
    uint16_t vendorId = 0, productId = 0, deviceId = 0;
    std::vector<LoadRecord> records;
    bool chainComplete = false;  // reached the record flagged last within the file
    bool chainDamaged = false;   // a record runs past the end of the file
    size_t chainEnd = 0;         // offset just past the last record read
    size_t bytesNotWritten = 0;  // past the written range
};

ImageInfo describeImage(const std::vector<uint8_t>& image);
// The description for people; `info.size` is the file's whole size. Of an
// image longer than the EEPROM's 8192 bytes (which no update writes at all)
// nothing is said about what an update would leave out.
std::string formatImageInfo(const std::string& name, const ImageInfo& info);

}  // namespace cli
