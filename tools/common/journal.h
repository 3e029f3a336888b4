// The journal of updates both programs keep in their state folder
// ($XDG_STATE_HOME/romwrite/, by default ~/.local/state/romwrite/): so that
// an update that never ended (killed, a crash, the power gone) is named by
// romwrite-cli's next run at that oscilloscope, with the command that
// finishes it.
//
// journal.jsonl holds JSON lines, each a whole record of one update with
// "journal": 1 (its format; a later version reads these lines as they
// are) and an "event":
//   "start"     on disk (fsync) before the first byte is written;
//   "end"       after the last write and the verify, with the result;
//   "progress"  how far an update that never ended had come, noted by the
//               next update at its location.
// The lines of one update share its "id"; a later line's fields win. A line
// cut short by a crash is no JSON and is passed over; the next one starts
// on a line of its own. Appending, and cutting the journal back to its last
// 1000 updates, hold an flock on journal.lock, so that updates running at
// the same time (the children of --all) keep every line whole and none is
// lost.
//
// progress/LOCATION is the record of the update running at a location: how
// many bytes the oscilloscope has acknowledged and the last address, written
// in place after each write (one pwrite, which a process killed outright
// either made or did not), and flock-ed while that update runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "tools/common/json.h"

// How many updates the journal keeps.
constexpr size_t JOURNAL_LIMIT = 1000;

struct JournalEntry {
    std::string id;
    std::string started, ended;  // local time, ISO 8601; `ended` empty: no end line
    std::string location, vendor, product, description;
    std::string image;  // its path, absolute
    std::string sha256;
    bool onlyChanged = false;
    int32_t toWrite = 0;
    std::optional<int32_t> written;           // bytes acknowledged; nullopt: not known
    std::optional<int32_t> lastAcknowledged;  // the last address acknowledged
    std::string result;                       // an outcome's name; empty: it never ended
    std::string error;                        // that outcome in words, unless done
    std::optional<bool> verified;
    std::string resume;    // the command that finishes it
    bool running = false;  // its updater is at work now (read from its record's lock)

    // Whether it ended with the image written ("done"); any other end may
    // have left part of it.
    bool finished() const;
    // As --history --json and the result's "unfinished_before" give it.
    Json toJson() const;
};

// "2026-12-17 10:02" of an ISO 8601 time.
std::string shortTime(const std::string& iso);

class Journal {
public:
    // `directory`: the program's state folder; empty: no journal.
    explicit Journal(std::string directory = "") : d_directory(std::move(directory)) {}

    bool enabled() const { return !d_directory.empty(); }
    const std::string& directory() const { return d_directory; }
    std::string file() const { return d_directory + "/journal.jsonl"; }

    // Every update recorded, oldest first, with what the progress records
    // know of those that never ended; none when there is no journal yet.
    // false with `why` when it cannot be read.
    bool read(std::vector<JournalEntry>& entries, std::string& why) const;
    // The last update recorded at `location`, if it did not finish and no
    // updater is at work on it now.
    std::optional<JournalEntry> unfinishedAt(const std::string& location) const;

private:
    friend class JournalRecord;
    std::string progressFile(const std::string& location) const;
    // Appends the lines under the lock, on disk when it returns; with `trim`
    // the journal is cut back to its last JOURNAL_LIMIT updates.
    bool append(const std::vector<std::string>& lines, bool trim, std::string& why) const;

    std::string d_directory;
};

// The journal's record of one update, from its start line to its end line.
class JournalRecord {
public:
    // Writes the start line of `entry` (given its id and start time here),
    // after a progress line for `before`, the unfinished update at the same
    // location it follows; on disk when it returns true, with the progress
    // record made. false with `why`: nothing is recorded.
    bool start(const Journal& journal, JournalEntry entry, const std::optional<JournalEntry>& before,
               std::string& why);
    bool started() const { return d_journal != nullptr; }
    // The oscilloscope has acknowledged `written` bytes, the last at
    // `address`: one pwrite of the progress record.
    void acknowledged(int32_t written, int32_t address);
    // The end line, with the outcome; false with `why`.
    bool end(const std::string& result, const std::string& error, std::optional<bool> verified,
             std::string& why);

private:
    void writeProgress();

    const Journal* d_journal = nullptr;
    JournalEntry d_entry;
    posix::Fd d_progress;  // flock-ed while it is open
    std::string d_progressPath;
};
