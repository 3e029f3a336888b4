/*
 * Reads a named image as the update will and gathers the result in an ImageFile. It first uses
 * stat to sort out missing names, links to nothing and names that are not regular files. It then
 * runs `loadFirmwareImage` for the shared checks and reads the file's first bytes again for
 * `describeImage`. Refusal texts start from `imageCheckText`, so they match the window's wording,
 * with details added after. The header helpers compare the image's identifiers with those `USB`
 * reports, and `updateRefusal` joins both into the update's decision.
 */
#include "tools/romwrite-cli/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/romwrite-cli/output.h"
#include "tools/romwrite/usb.h"

namespace cli {
namespace {

// What a name that is not a regular file is, in words.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Reads at most `limit` bytes from the start of a regular file.
std::vector<uint8_t> readHead(const std::string& path, size_t limit) {
    std::vector<uint8_t> bytes(limit);
    // With O_NONBLOCK, opening a named pipe returns at once instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A file that cannot be opened gives an empty head; the refusal comes from the checks, not
    // from here.
    if (fd < 0) return {};
    size_t have = 0;
    while (have < limit) {
        const ssize_t n = ::read(fd, bytes.data() + have, limit - have);
        // A read cut short by a signal is retried; end of file or any other error ends the loop
        // with what was read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(have);
    return bytes;
}

}  // namespace

ImageFile readImageFile(const std::string& path) {
    ImageFile file;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // errno is saved first, since lstat may change it.
        const int error = errno;
        struct stat link {};
        // stat follows links and lstat does not, so a link whose target is missing fails stat
        // while lstat finds the link itself.
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            file.refusal = std::string(imageCheckText(ImageCheck::noSuchFile)) +
                           " (a symbolic link to nothing)";
        else if (error == ENOENT || error == ENOTDIR)
            file.refusal = imageCheckText(ImageCheck::noSuchFile);
        else
            file.refusal = std::string(imageCheckText(ImageCheck::noSuchFile)) + " (" +
                           std::strerror(error) + ")";
        return file;
    }
    if (!S_ISREG(status.st_mode)) {
        file.refusal = std::string("is ") + kindOf(status.st_mode) + ", not an image file";
        return file;
    }
    // The size comes from stat, not from the bytes read, so `head` can be shorter than `size`.
    file.size = static_cast<uint64_t>(status.st_size);
    const ImageCheck check = loadFirmwareImage(path.c_str(), file.image);
    if (check == ImageCheck::unreadable) {
        // The reason is taken from errno as `loadFirmwareImage` leaves it.
        file.refusal = std::string(imageCheckText(check)) + " (" + std::strerror(errno) + ")";
        return file;
    }
    // Any check other than `noSuchFile` means the loader got at the file's bytes.
    file.readable = check != ImageCheck::noSuchFile;
    // One byte past the EEPROM's size is enough to show that a file is too long: a 10000-byte file
    // gives a head of 8193 bytes.
    file.head = readHead(path, IMAGE_BUFFER_SIZE + 1);
    if (check == ImageCheck::sizeStrange)
        file.refusal = format("%s (%llu bytes; an image has %d to %d)", imageCheckText(check),
                              static_cast<unsigned long long>(file.size), IMAGE_MIN_SIZE,
                              IMAGE_BUFFER_SIZE);
    else if (check == ImageCheck::corrupt && !file.head.empty())
        file.refusal = format("%s (the first byte is 0x%02X; an image starts with 0x%02X)",
                              imageCheckText(check), file.head[0], IMAGE_FIRST_BYTE);
    else if (check != ImageCheck::ok)
        file.refusal = imageCheckText(check);
    file.info = describeImage(file.head);
    // `describeImage` took the size of the capped head; the whole file's size replaces it, as
    // `formatImageInfo` expects.
    file.info.size = static_cast<size_t>(file.size);
    // Only bytes below the EEPROM's size are counted; the extra byte read past it is left out.
    for (size_t i = IMAGE_WRITTEN_SIZE; i < file.head.size() && i < IMAGE_BUFFER_SIZE; ++i)
        if (file.head[i] != IMAGE_FILL) ++file.unwrittenData;
    return file;
}

bool reachable(uint16_t vendorId, uint16_t productId) {
    const auto products = USB::productIds();
    return vendorId == USB::vendorId() && std::find(products.begin(), products.end(), productId) != products.end();
}

std::string lookedFor() {
    std::string text;
    const auto products = USB::productIds();
    // Separators: none before the first, " and " before the last, ", " between the others; two
    // identifiers give "0da8:0001 and 0da8:0011".
    for (size_t i = 0; i < products.size(); ++i)
        text += (i == 0 ? "" : i + 1 == products.size() ? " and " : ", ") +
                format("%04x:%04x", USB::vendorId(), products[i]);
    return text;
}

HeaderVerdict headerVerdict(const ImageInfo& info, uint16_t currentProduct) {
    // An image too short to carry identifiers gets no warning and counts as findable.
    if (!info.hasIds) return {};
    if (!reachable(info.vendorId, info.productId))
        return {false, format("the image's header names USB %04x:%04x: after its next power-up the "
                              "oscilloscope would answer as %04x:%04x, and this tool (which looks for "
                              "%s) could not find it again to repair it",
                              info.vendorId, info.productId, info.vendorId, info.productId,
                              lookedFor().c_str())};
    // With `currentProduct` 0 this note is never given; a different but reachable product gets a
    // note, not a refusal.
    if (currentProduct != 0 && info.productId != currentProduct)
        return {true, format("Note: after its next power-up the oscilloscope answers as %04x:%04x "
                             "(it is %04x:%04x now); romwrite finds it as either.",
                             info.vendorId, info.productId, USB::vendorId(), currentProduct)};
    return {};
}

UpdateRefusal updateRefusal(const ImageFile& file, bool force) {
    if (!file.refusal.empty()) return {file.refusal, false};
    // `currentProduct` 0 leaves out the note, so only findability matters; --force overrides that
    // alone, never the checks' refusal above.
    const HeaderVerdict header = headerVerdict(file.info, 0);
    if (header.findable || force) return {};
    return {header.text, true};
}

}  // namespace cli
