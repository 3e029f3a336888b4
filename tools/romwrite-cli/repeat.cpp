/*
 * Runs one device after another: each pass records a result as JSON and prints a numbered line,
 * then waits until the finished device's location disappears from a scan before the next pass. The
 * highest exit code seen becomes the return value, reported with a tally and, for JSON output,
 * with all results.
 */
#include "tools/romwrite-cli/repeat.h"

#include <algorithm>

#include "tools/common/printable.h"
#include "tools/romwrite-cli/one_device.h"

namespace cli {

int repeat(const Options& options, Context& context) {
    Output& out = context.output();
    std::vector<Json> results;
    int worst = EXIT_DONE;
    for (;;) {
        OneDevice one(options, context, !results.empty());
        const int code = one.run();
        const Result& r = one.result();
        if (r.outcome == Outcome::stoppedWaiting) break;
        // These two end the whole run at once with that pass's own code, skipping the tally and
        // the JSON document.
        if (r.outcome == Outcome::severalDevices || r.outcome == Outcome::imageRefused) return code;
        results.push_back(toJson(r, options));
        worst = std::max(worst, r.exitCode());
        const std::string where = printable(r.device ? r.device->location : r.location);
        out.say(oneOfMany(results.size(), where, results.back(), options));
        if (context.interrupted() || !r.device) break;
        out.say("Unplug it; then plug in the next one.");
        const std::string location = r.device->location;
        context.selectDevice("");
        // The predicate is true once no found device sits at the finished device's location, that
        // is, once it is gone.
        scanUntil(context, std::nullopt, [&location](const auto& found) {
            for (const auto& d : found)
                if (d.location == location) return false;
            return true;
        });
        if (context.interrupted()) break;
    }
    if (results.empty()) worst = EXIT_NO_DEVICE;
    out.say(tally(results, options));
    if (out.json()) {
        Json doc = Json::array();
        for (const Json& r : results) doc.push(r);
        out.data(Json::object().set("results", doc).set("exit_code", worst).dump());
    }
    return worst;
}

}  // namespace cli
