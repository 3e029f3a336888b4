// --info: what an image holds and whether the update takes it, without a
// device.
#include <string>

#include "tools/common/printable.h"
#include "tools/romwrite-cli/context.h"
#include "tools/romwrite-cli/image_file.h"
#include "tools/romwrite-cli/modes.h"
#include "tools/romwrite-cli/result.h"

namespace cli {

// Says what the image holds without a device. The exit code is EXIT_DONE when the update would
// take the image and EXIT_IMAGE_REFUSED otherwise, in JSON and in text alike.
int describe(const Options& options, Context& context) {
    Output& out = context.output();
    const std::string name = printable(options.image);
    const ImageFile file = readImageFile(options.image);
    // Asked without force, so an image that only --force would let through is still reported as
    // refused.
    const std::string refusal = updateRefusal(file, false).reason;
    const int code = refusal.empty() ? EXIT_DONE : EXIT_IMAGE_REFUSED;
    if (out.json()) {
        Json doc = Json::object().set("file", name).set("size", file.size);
        if (file.readable) {
            const ImageInfo& i = file.info;
            if (i.hasFormat) doc.set("format", format("%02x", i.format));
            if (i.hasIds)
                doc.set("vendor", format("%04x", i.vendorId))
                    .set("product", format("%04x", i.productId))
                    .set("device", format("%04x", i.deviceId));
            Json records = Json::array();
            for (const LoadRecord& r : i.records)
                records.push(Json::object()
                                 .set("offset", r.offset)
                                 .set("length", r.length)
                                 .set("address", r.address)
                                 .set("last", r.last));
            doc.set("records", records);
            // The chain's state is given only when the format byte equals IMAGE_FIRST_BYTE; a
            // missing or different format gives null.
            doc.set("chain", !i.hasFormat || i.format != IMAGE_FIRST_BYTE ? Json()
                             : i.chainComplete                            ? Json("complete")
                                                                          : Json("damaged"));
            // The count of unwritten bytes appears only for an accepted image.
            if (refusal.empty()) doc.set("bytes_not_written", file.unwrittenData);
        }
        doc.set("update", refusal.empty() ? "accepted" : "refused");
        if (!refusal.empty()) doc.set("reason", refusal);
        out.data(doc.dump());
        return code;
    }
    // In text an unreadable image is an error with the reading's own refusal, whereas JSON still
    // gives the file, its size and the update's verdict.
    if (!file.readable) {
        out.error(name + ": " + file.refusal);
        return EXIT_IMAGE_REFUSED;
    }
    std::string text = formatImageInfo(name, file.info);
    text.pop_back();  // the last newline; say() adds one
    out.say(text);
    // The line appears only for an accepted image with such bytes; IMAGE_WRITTEN_SIZE - 1 is the
    // last address the update writes.
    if (refusal.empty() && file.unwrittenData > 0)
        out.say(format("data past address %d that the update does not write: %zu bytes (not 0xFF)",
                       IMAGE_WRITTEN_SIZE - 1, file.unwrittenData));
    out.say(wrap(refusal.empty() ? "update: accepted" : "update: refused: " + refusal));
    return code;
}

}  // namespace cli
