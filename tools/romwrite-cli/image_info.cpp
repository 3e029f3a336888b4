/*
 * Reads what an image holds from its bytes alone and puts it into words. `describeImage` fills an
 * ImageInfo: the format byte, the header's identifiers and, for a 0xB2 image, the chain of load
 * records. `formatImageInfo` prints that description. Each read is bounds-checked against the
 * vector, so any byte string, even an empty one, gets a description.
 */
#include "tools/romwrite-cli/image_info.h"

#include <cstdio>

#include "tools/common/firmware_image.h"

namespace cli {
namespace {

// 0xB2 layout: the format byte, vendor, product and device id (16 bits each,
// low byte first), then records: length and load address (16 bits each,
// high byte first; bit 15 of the length flags the last record) and the data.
constexpr uint8_t FORMAT_LOAD = IMAGE_FIRST_BYTE;
constexpr size_t WRITTEN = IMAGE_WRITTEN_SIZE;  // bytes the update writes
constexpr size_t IDS_OFFSET = 1;
constexpr size_t RECORDS_OFFSET = 7;
constexpr size_t RECORD_HEADER = 4;
constexpr uint16_t LAST_FLAG = 0x8000;
// The length is the low 10 bits, so up to 1023 data bytes; bits 10 to 14 are ignored.
constexpr uint16_t LENGTH_MASK = 0x03FF;

uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    // Bytes 34 12 give 0x1234 here, and 0x3412 in `be16`.
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

ImageInfo describeImage(const std::vector<uint8_t>& image) {
    ImageInfo info;
    info.size = image.size();
    info.bytesNotWritten = image.size() > WRITTEN ? image.size() - WRITTEN : 0;
    if (image.empty()) return info;
    info.hasFormat = true;
    info.format = image[0];
    // The identifiers need the format byte plus three 16-bit values, exactly the 7 bytes before
    // the records.
    if (image.size() >= RECORDS_OFFSET) {
        info.hasIds = true;
        info.vendorId = le16(image, IDS_OFFSET);
        info.productId = le16(image, IDS_OFFSET + 2);
        info.deviceId = le16(image, IDS_OFFSET + 4);
    }
    // An image of another format keeps its identifiers but gets no records, and `chainEnd` stays
    // 0.
    if (info.format != FORMAT_LOAD) return info;

    size_t at = RECORDS_OFFSET;
    while (true) {
        // A record header that does not fit marks the chain damaged without adding a record.
        if (at + RECORD_HEADER > image.size()) {
            info.chainDamaged = true;
            break;
        }
        const uint16_t word = be16(image, at);
        // Length bytes 80 10 give the word 0x8010: the last record, with 16 data bytes.
        LoadRecord r{at, static_cast<uint16_t>(word & LENGTH_MASK), be16(image, at + 2),
                     (word & LAST_FLAG) != 0};
        const size_t end = at + RECORD_HEADER + r.length;
        // The record is listed before its end is checked, so one that runs past the file still
        // appears.
        info.records.push_back(r);
        if (end > image.size()) {
            info.chainDamaged = true;
            break;
        }
        at = end;
        if (r.last) {
            info.chainComplete = true;
            break;
        }
    }
    // After damage this is the offset of the record that broke the chain; after a complete chain
    // it is the offset just past the last record.
    info.chainEnd = at;
    return info;
}

std::string formatImageInfo(const std::string& name, const ImageInfo& info) {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof(line), "%s: %zu bytes\n", name.c_str(), info.size);
    out += line;
    if (info.hasFormat) {
        std::snprintf(line, sizeof(line), "format byte: 0x%02X%s\n", info.format,
                      info.format == FORMAT_LOAD ? " (boot image with load records)" : "");
        out += line;
    }
    // An image too long for the EEPROM is written not at all, not in part.
    const bool writable = info.size <= static_cast<size_t>(IMAGE_BUFFER_SIZE);
    if (info.hasIds) {
        std::snprintf(line, sizeof(line),
                      "identifiers in the header: vendor 0x%04X, product 0x%04X, device 0x%04X\n",
                      info.vendorId, info.productId, info.deviceId);
        out += line;
    }
    if (info.format == FORMAT_LOAD) {
        std::snprintf(line, sizeof(line), "load records: %zu\n", info.records.size());
        out += line;
        for (size_t i = 0; i < info.records.size(); ++i) {
            const LoadRecord& r = info.records[i];
            std::snprintf(line, sizeof(line), "  %3zu  at offset %5zu: %4u bytes to 0x%04X%s\n",
                          i + 1, r.offset, r.length, r.address, r.last ? "  (last)" : "");
            out += line;
        }
        if (info.chainComplete) {
            std::snprintf(line, sizeof(line), "record chain: complete, ends at offset %zu\n",
                          info.chainEnd);
        } else {
            std::snprintf(line, sizeof(line),
                          "record chain: DAMAGED: a record runs past the end of the file\n");
        }
        out += line;
        // The warning is given only for a complete chain in an image short enough to be written.
        if (writable && info.chainComplete && info.chainEnd > WRITTEN) {
            std::snprintf(line, sizeof(line),
                          "warning: the chain ends past byte %zu, which is not written\n",
                          WRITTEN);
            out += line;
        }
    }
    if (writable && info.bytesNotWritten > 0) {
        std::snprintf(line, sizeof(line), "bytes past %zu that would not be written: %zu\n",
                      WRITTEN, info.bytesNotWritten);
        out += line;
    }
    return out;
}

}  // namespace cli
