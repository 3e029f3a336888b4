// --history: the journal of the updates made here, one line each, and
// the command that finishes the last one at a location when it did not.
#include <algorithm>
#include <set>

#include "tools/common/printable.h"
#include "tools/romwrite-cli/context.h"
#include "tools/romwrite-cli/modes.h"
#include "tools/romwrite-cli/result.h"

namespace cli {

// The journal of updates: one line each, oldest first; the command that
// finishes the last one at a location when it did not finish.
int history(const Options& options, Context& context) {
    Output& out = context.output();
    const Journal& journal = context.journal();
    // A journal that is not kept and one that cannot be read both end with the usage exit code.
    if (!journal.enabled()) {
        out.error("romwrite-cli: no journal of updates is kept (" + context.whyNoJournal() + ").");
        return EXIT_USAGE;
    }
    std::vector<JournalEntry> entries;
    std::string why;
    if (!journal.read(entries, why)) {
        out.error("romwrite-cli: the journal of updates cannot be read: " + printable(why) + ".");
        return EXIT_USAGE;
    }
    // The JSON form gives every entry as the journal holds it, with no table and no commands to
    // finish.
    if (out.json()) {
        Json updates = Json::array();
        for (const JournalEntry& e : entries) updates.push(e.toJson());
        out.data(Json::object().set("journal", printable(journal.file())).set("updates", updates).dump());
        return EXIT_DONE;
    }
    if (entries.empty()) {
        out.note("No update recorded in " + printable(journal.file()) + ".");
        return EXIT_DONE;
    }
    // The last update at each location: only that one's command finishes anything.
    std::set<std::string> seen;
    std::vector<bool> last(entries.size());
    // Walking from the newest entry back, only the first insert per location succeeds: entries at
    // A, B, A give last = {false, true, true}.
    for (size_t i = entries.size(); i-- > 0;) last[i] = seen.insert(entries[i].location).second;
    std::vector<std::vector<std::string>> rows = {{"started", "location", "device", "image", "written", "last", "result"}};
    for (const JournalEntry& e : entries) {
        // `running` is tested before `ended`, so a running update is not called unfinished; any
        // outcome other than "done" takes the word `resultWord` gives it under default options.
        std::string result = e.running                ? "running"
                             : e.ended.empty()        ? "did not finish"
                             : e.result == "done"     ? (e.verified.value_or(false) ? "verified" : "written")
                                                      : resultWord(Json::object().set("outcome", e.result),
                                                                   Options{});
        // Only the part after the last slash is shown in the table; the whole path appears under
        // --verbose.
        const size_t slash = e.image.find_last_of('/');
        rows.push_back({shortTime(e.started), printable(e.location), e.vendor + ":" + e.product,
                        printable(slash == std::string::npos ? e.image : e.image.substr(slash + 1)),
                        e.written ? format("%d of %d", *e.written, e.toWrite) : "? of " + std::to_string(e.toWrite),
                        e.lastAcknowledged ? format("0x%04X", *e.lastAcknowledged) : "-", result});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    std::string text;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (size_t c = 0; c < rows[r].size(); ++c) {
            std::string cell = rows[r][c];
            // The last column is not padded, so no line ends in spaces.
            if (c + 1 < rows[r].size()) cell.resize(width[c], ' ');
            line += (c ? "  " : "") + cell;
        }
        text += (r ? "\n" : "") + line;
        // Row 0 is the header, so the entry for row r is entries[r - 1].
        if (r == 0) continue;
        const JournalEntry& e = entries[r - 1];
        if (options.verbose > 0)
            text += "\n  " + printable(e.image) + "\n  SHA-256 " + e.sha256 +
                    (e.error.empty() ? "" : "\n  " + e.error);
        // A command to finish is shown only for the newest entry at its location, and only when
        // that update did not finish, is not running and recorded one.
        if (last[r - 1] && !e.finished() && !e.running && !e.resume.empty())
            text += "\n  to finish it: " + printable(e.resume);
    }
    out.say(text);
    return EXIT_DONE;
}

}  // namespace cli
