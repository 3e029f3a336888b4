// A boot image's description, as `romwrite-cli --info` prints it, of any
// file: no read outside the file, and a description that stays inside it.
#include <vector>

#include "tests/fuzz/targets.h"
#include "tools/romwrite-cli/image_info.h"

namespace fuzz {

int imageInfo(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> image(data, data + size);
    const cli::ImageInfo info = cli::describeImage(image);
    if (info.size != size) broken("the description names another size");
    if (info.chainComplete && info.chainEnd > size) broken("a complete chain ends past the file");
    for (const cli::LoadRecord& r : info.records)
        if (r.offset + 4 > size) broken("a load record's header lies past the file");
    if (cli::formatImageInfo("image.iic", info).empty()) broken("an empty description");
    return 0;
}

}  // namespace fuzz
