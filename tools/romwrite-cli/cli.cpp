/*
 * Sets up output from the options, connects for modes that use devices, and picks a runner. Modes
 * not aimed at one device use their own run; --all uses runAll; otherwise repeat or OneDevice is
 * used. Those last two are followed by a notice of the signal that stopped them, if any.
 */
#include "tools/romwrite-cli/cli.h"

#include "tools/romwrite-cli/all.h"
#include "tools/romwrite-cli/modes.h"
#include "tools/romwrite-cli/one_device.h"
#include "tools/romwrite-cli/repeat.h"

namespace cli {

int help(const Options&, Context& context) {
    context.output().data(usage());
    return EXIT_DONE;
}

int version(const Options&, Context& context) {
    context.output().data(std::string(PROGRAM) + " " + VERSION);
    return EXIT_DONE;
}

int run(const Options& options, Context& context) {
    Output& out = context.output();
    out.setFormat(options.format);
    out.setQuiet(options.quiet);
    out.setVerbose(options.verbose);
    const ModeRow& mode = modeRow(options.mode);
    if (mode.devices != Devices::none) context.connect();
    // Modes with no devices, or other kinds, run here without the stop notice below.
    if (mode.devices != Devices::one) return mode.run(options, context);
    if (options.all) return runAll(options, context);  // its board says what stopped it
    const int code = options.repeat ? repeat(options, context) : OneDevice(options, context).run();
    const StopSignals& stops = context.stopSignals();
    // The stop notice is written as an error only when stopNotice has something to say.
    if (const std::string notice = stopNotice(stops.stoppedBy(), stops.heldBack()); !notice.empty())
        out.error(wrap(notice));
    return code;
}

}  // namespace cli
