// --list: the oscilloscopes the driver shows, one line each.
#include "tools/romwrite-cli/context.h"
#include "tools/romwrite-cli/modes.h"
#include "tools/romwrite-cli/result.h"

namespace cli {

int list(const Options&, Context& context) {
    Output& out = context.output();
    const auto devices = context.listDevices();
    if (out.json()) {
        Json listed = Json::array();
        for (const auto& d : devices) listed.push(deviceJson(d));
        out.data(Json::object().set("oscilloscopes", listed).dump());
        return EXIT_DONE;
    }
    // The list alone goes to stdout, so that scripts can read it.
    if (devices.empty()) out.note("No oscilloscope found.");
    for (const std::string& line : listLines(devices)) out.data(line);
    return EXIT_DONE;
}

}  // namespace cli
