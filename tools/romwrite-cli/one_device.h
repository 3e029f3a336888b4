// One run on the one oscilloscope chosen, in the mode the options name: an
// update, a dry run, a read-out or a verify. The image is checked, the
// oscilloscope chosen (waited for with --wait), opened as the window opens
// it, its EEPROM read where the mode needs it and saved with --backup or
// --read; then the mode's own steps (modes.h). They end in an outcome, and
// the result is rendered once, at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tools/romwrite-cli/context.h"
#include "tools/romwrite-cli/eeprom.h"
#include "tools/romwrite-cli/image_file.h"
#include "tools/common/journal.h"
#include "tools/romwrite-cli/modes.h"
#include "tools/romwrite-cli/result.h"

namespace cli {

class OneDevice {
public:
    // `next`: one of --repeat's, after the first.
    OneDevice(const Options& options, Context& context, bool next = false);

    // Renders the result and gives its exit code.
    int run();
    const Result& result() const { return d_result; }

private:
    friend Outcome update(OneDevice&);
    friend Outcome dryRun(OneDevice&);
    friend Outcome readOut(OneDevice&);
    friend Outcome verifyOnly(OneDevice&);

    Outcome onDevice();
    std::optional<Outcome> choose();
    std::optional<Outcome> readCurrent();
    Outcome write();
    JournalRecord startRecord();
    void endRecord(JournalRecord& record, Outcome outcome);
    std::unique_ptr<logind::Inhibitor> takeSleepLock();
    Outcome verify();
    Outcome confirm();

    const Options& d_options;
    const ModeRow& d_mode;
    Context& d_context;
    Output& d_out;
    const bool d_next;
    ImageFile d_file;
    Result d_result;
    std::optional<JournalEntry> d_before;  // the last update here, if it did not finish
    std::optional<Eeprom> d_eeprom;         // once the oscilloscope is chosen
    std::vector<uint8_t> d_current;         // its contents as read first, where read
};

}  // namespace cli
