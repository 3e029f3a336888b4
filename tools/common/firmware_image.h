// Loading and checking a firmware image file into the image buffer, filled up
// with 0xFF: shared by the window's update and the command line.
#pragma once

#include <cstdint>
#include <memory>

constexpr int32_t IMAGE_BUFFER_SIZE = 8192;
constexpr int32_t IMAGE_WRITTEN_SIZE = 7168;  // bytes that go into the EEPROM
constexpr int32_t IMAGE_MIN_SIZE = 4000;
constexpr uint8_t IMAGE_FIRST_BYTE = 0xB2;
constexpr uint8_t IMAGE_FILL = 0xFF;

// The checks in the order they run; the first one failing is reported.
enum class ImageCheck {
    ok,
    noSuchFile,      // "No such a file"
    unreadable,      // "Unable to read a file"
    noMemory,        // "Not enough memory"
    unknownSize,     // "Unknown file size"
    sizeMismatch,    // "Different file size when reading"
    sizeStrange,     // "File Size Strange?": below 4000, or above the buffer
    corrupt,         // "File Corruption": byte 0 is not 0xB2
};

// The message shown for a failed check; null for ImageCheck::ok.
const char* imageCheckText(ImageCheck check);

struct FirmwareImage {
    std::unique_ptr<uint8_t[]> buffer;  // IMAGE_BUFFER_SIZE bytes once loaded
    int32_t bytesRead = 0;
};

// Reads `fileName` into `image` and fills the rest of the buffer with 0xFF.
// On any failure the file is closed and the buffer released again.
ImageCheck loadFirmwareImage(const char* fileName, FirmwareImage& image);

// The file system's size of `fileName`, INT32_MAX for any larger one; false
// when the status query fails.
bool queryFileSize(const char* fileName, int32_t& fileSize);
