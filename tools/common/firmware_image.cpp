#include "tools/common/firmware_image.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A regular file there (the window's file check).
bool regularFileExists(const char* fileName) {
    struct stat status {};
    return ::stat(fileName, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

const char* imageCheckText(ImageCheck check) {
    switch (check) {
    case ImageCheck::ok: return nullptr;
    case ImageCheck::noSuchFile: return "No such a file";
    case ImageCheck::unreadable: return "Unable to read a file";
    case ImageCheck::noMemory: return "Not enough memory";
    case ImageCheck::unknownSize: return "Unknown file size";
    case ImageCheck::sizeMismatch: return "Different file size when reading";
    case ImageCheck::sizeStrange: return "File Size Strange?";
    case ImageCheck::corrupt: return "File Corruption";
    }
    return "Unknown image check";
}

bool queryFileSize(const char* fileName, int32_t& fileSize) {
    struct stat status {};
    if (::stat(fileName, &status) != 0) return false;
    // A size beyond the 32-bit count stays beyond it: cut to 32 bits, a file
    // of 4 GiB + 5000 bytes would pass for 5000.
    fileSize = status.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(status.st_size);
    return true;
}

ImageCheck loadFirmwareImage(const char* fileName, FirmwareImage& image) {
    image = FirmwareImage{};
    if (!regularFileExists(fileName)) return ImageCheck::noSuchFile;
    File file(std::fopen(fileName, "rb"));
    if (!file) return ImageCheck::unreadable;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[IMAGE_BUFFER_SIZE]);
    if (!buffer) return ImageCheck::noMemory;
    int32_t fileSize = 0;
    if (!queryFileSize(fileName, fileSize)) return ImageCheck::unknownSize;
    // A file longer than the buffer is no image of this device; reading it
    // would run past the buffer.
    if (fileSize > IMAGE_BUFFER_SIZE || fileSize < 0) return ImageCheck::sizeStrange;
    const size_t bytesRead =
        std::fread(buffer.get(), 1, static_cast<size_t>(fileSize), file.get());
    if (bytesRead != static_cast<size_t>(fileSize)) return ImageCheck::sizeMismatch;
    if (bytesRead < static_cast<size_t>(IMAGE_MIN_SIZE)) return ImageCheck::sizeStrange;
    if (buffer[0] != IMAGE_FIRST_BYTE) return ImageCheck::corrupt;
    std::memset(buffer.get() + bytesRead, IMAGE_FILL, IMAGE_BUFFER_SIZE - bytesRead);
    image.buffer = std::move(buffer);
    image.bytesRead = static_cast<int32_t>(bytesRead);
    return ImageCheck::ok;
}
