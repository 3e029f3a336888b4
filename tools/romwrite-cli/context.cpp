/*
 * Holds the one loop behind every wait for devices: list them, test `done`, and otherwise block in
 * `awaitChange` until the devices may have changed, the deadline comes or the user asks to stop.
 */
#include "tools/romwrite-cli/context.h"

namespace cli {

Scan scanUntil(Context& context, std::optional<Clock::time_point> deadline,
               const std::function<bool(const std::vector<windrvr::ScannedDevice>&)>& done) {
    Scan scan;
    for (;;) {
        scan.devices = context.listDevices();
        // `done` is tested before the stop and deadline checks, so a scan that satisfies it counts
        // as done even after the deadline.
        if ((scan.done = done(scan.devices))) return scan;
        if (context.interrupted() || (deadline && Clock::now() >= *deadline)) return scan;
        context.awaitChange(deadline.value_or(Clock::time_point::max()));
    }
}

}  // namespace cli
