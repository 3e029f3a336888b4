// The image a user names, as romwrite-cli takes it: the window's checks
// (tools/common/firmware_image.h) with the same texts and the rule they
// stand for after them, plus what the command line says about a name that
// is not a file at all, and about the identifiers in the image's header.
// Nothing of any file beyond 8193 bytes is ever read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/romwrite-cli/image_info.h"
#include "tools/common/firmware_image.h"

namespace cli {

struct ImageFile {
    std::string refusal;       // empty: accepted by the checks; else why not
    bool readable = false;     // a regular file whose bytes could be read
    FirmwareImage image;       // when accepted: filled to 8192 bytes with 0xFF
    std::vector<uint8_t> head; // the file's first bytes (at most 8193)
    uint64_t size = 0;         // the file's whole size
    ImageInfo info;            // described from `head`
    size_t unwrittenData = 0;  // bytes past 7168 that are not 0xFF
};

// Checks `path` as the update does; `refusal` says why it is refused.
ImageFile readImageFile(const std::string& path);

// Whether this tool finds an oscilloscope that answers with these
// identifiers, and the ones it looks for in words ("0da8:0001 and 0da8:0011").
bool reachable(uint16_t vendorId, uint16_t productId);
std::string lookedFor();

// What the header's identifiers mean for the oscilloscope after its next
// power-up, for one that answers to `currentProduct` now (0: not known).
struct HeaderVerdict {
    bool findable = true;  // a vendor/product this tool finds
    std::string text;      // the warning or note, empty when there is nothing to say
};
HeaderVerdict headerVerdict(const ImageInfo& info, uint16_t currentProduct);

// Why the update would not write the file: the checks' refusal, or a header
// naming an oscilloscope this tool could not find again (unless `force`).
// Empty `reason`: it is written.
struct UpdateRefusal {
    std::string reason;
    bool forceable = false;  // refused for its header alone: --force writes it
};
UpdateRefusal updateRefusal(const ImageFile& file, bool force);

}  // namespace cli
