#include "tools/common/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "tools/common/printable.h"
#include "tools/common/sha256.h"

namespace {

constexpr int FORMAT = 1;
// What is read of a journal at most: far more than JOURNAL_LIMIT updates
// take, so that a file grown by other means costs no more than this.
constexpr off_t READ_LIMIT = 16 << 20;
// The progress record's size: one JSON line, padded with spaces.
constexpr size_t PROGRESS_SIZE = 128;
// How long an update waits for the journal's lock before it goes on
// without recording.
constexpr auto LOCK_WAIT = std::chrono::seconds(10);

std::string errnoText(int error) { return std::strerror(error); }

// `path` and the folders above it, made private as state folders are.
bool makeDirectories(const std::string& path, std::string& why) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
        why = part + ": " + errnoText(errno);
        return false;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        why = path + ": " + errnoText(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        why = path + ": " + errnoText(ENOTDIR);
        return false;
    }
    return true;
}

// Makes a new or renamed entry of the folder at `path` last.
void syncDirectory(const std::string& path) {
    const posix::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

// Calls f(id, record, line) for each line of the journal's text that is a
// record of an update (an object with an id), in order.
template <typename F>
void forEachRecord(std::string_view text, F&& f) {
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        const std::optional<Json> parsed = Json::parse(line);
        if (!parsed || !parsed->isObject()) continue;
        const std::string id = (*parsed)["id"].string();
        if (!id.empty()) f(id, *parsed, line);
    }
}

// The last `limit` bytes of the file at most; false with errno when it
// cannot be read (ENOENT: there is none).
bool readTail(const std::string& path, off_t limit, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    posix::Fd owned(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    const off_t from = status.st_size > limit ? status.st_size - limit : 0;
    text.assign(static_cast<size_t>(status.st_size - from), '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + have, text.size() - have, from + static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    text.resize(have);
    // A cut at the front leaves part of a line: it goes.
    if (from > 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
    return true;
}

// The lock on journal.lock, held while it lives; waits LOCK_WAIT at most.
class Lock {
public:
    Lock(const std::string& path, std::string& why) {
        d_fd = posix::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!d_fd) {
            why = path + ": " + errnoText(errno);
            return;
        }
        const auto until = std::chrono::steady_clock::now() + LOCK_WAIT;
        while (::flock(d_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
                why = errno == EWOULDBLOCK ? path + ": locked by another program for too long"
                                           : path + ": " + errnoText(errno);
                d_fd.reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    explicit operator bool() const { return bool(d_fd); }

private:
    posix::Fd d_fd;  // closing it releases the lock
};

std::string isoTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local {};
    ::localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string iso = text;
    // +0100 as ISO 8601 writes it: +01:00
    if (iso.size() >= 5 && (iso[iso.size() - 5] == '+' || iso[iso.size() - 5] == '-'))
        iso.insert(iso.size() - 2, ":");
    return iso;
}

std::string newId(std::chrono::system_clock::time_point when) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    char id[64];
    std::snprintf(id, sizeof id, "%lld.%06lld-%d", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000), static_cast<int>(::getpid()));
    return id;
}

std::optional<int32_t> optionalInt(const Json& value) {
    constexpr int64_t NONE = INT64_MIN;
    const int64_t n = value.integer(NONE);
    if (n == NONE || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(n);
}

Json optionalJson(const std::optional<int32_t>& value) { return value ? Json(*value) : Json(); }

// The fields a line sets, over what earlier lines of the update set.
void merge(JournalEntry& e, const Json& line) {
    const auto text = [&line](const char* key, std::string& into) {
        if (line[key].isNull()) return;
        into = line[key].string(into);
    };
    const std::string event = line["event"].string();
    if (event == "start") text("time", e.started);
    if (event == "end") text("time", e.ended);
    text("started", e.started);
    text("location", e.location);
    text("vendor", e.vendor);
    text("product", e.product);
    text("description", e.description);
    text("image", e.image);
    text("sha256", e.sha256);
    text("resume", e.resume);
    if (const auto v = line["only_changed"].boolean()) e.onlyChanged = *v;
    if (const auto v = optionalInt(line["to_write"])) e.toWrite = *v;
    if (const auto v = optionalInt(line["bytes_written"])) e.written = v;
    if (const auto v = optionalInt(line["last_acknowledged"])) e.lastAcknowledged = v;
    if (event == "end") {
        text("result", e.result);
        text("error", e.error);
        e.verified = line["verified"].boolean();
    }
}

// A line of the journal: the update's whole record as far as it goes.
std::string line(const char* event, const std::string& time, const JournalEntry& e) {
    Json j = Json::object().set("journal", FORMAT).set("event", event).set("id", e.id).set("time", time);
    if (std::string(event) != "progress") {
        j.set("started", e.started)
            .set("location", e.location)
            .set("vendor", e.vendor)
            .set("product", e.product)
            .set("description", e.description)
            .set("image", e.image)
            .set("sha256", e.sha256)
            .set("mode", "update")
            .set("only_changed", e.onlyChanged)
            .set("to_write", e.toWrite);
    }
    // (what the start line could say of them is known from the progress
    // record, or not at all)
    if (std::string(event) == "start")
        j.set("bytes_written", Json()).set("last_acknowledged", Json());
    else
        j.set("bytes_written", optionalJson(e.written)).set("last_acknowledged", optionalJson(e.lastAcknowledged));
    if (std::string(event) == "end") {
        j.set("result", e.result);
        if (!e.error.empty()) j.set("error", e.error);
        j.set("verified", e.verified);
    }
    if (std::string(event) != "progress") j.set("resume", e.resume);
    return j.dump();
}

// What the progress record at `path` says, and whether its updater holds it now.
struct ProgressRecord {
    std::string id;
    std::optional<int32_t> written, last;
    bool locked = false;
};
std::optional<ProgressRecord> readProgress(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    posix::Fd owned(fd);
    ProgressRecord record;
    record.locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    char text[PROGRESS_SIZE + 1] = {};
    const ssize_t n = ::pread(fd, text, PROGRESS_SIZE, 0);
    if (n <= 0) return record;
    std::string body(text, static_cast<size_t>(n));
    body.erase(body.find_last_not_of(" \n") + 1);
    if (const auto parsed = Json::parse(body); parsed && parsed->isObject()) {
        record.id = (*parsed)["id"].string();
        record.written = optionalInt((*parsed)["bytes_written"]);
        record.last = optionalInt((*parsed)["last_acknowledged"]);
    }
    return record;
}

}  // namespace

bool JournalEntry::finished() const { return !ended.empty() && result == "done"; }

Json JournalEntry::toJson() const {
    return Json::object()
        .set("id", id)
        .set("started", started)
        .set("ended", ended.empty() ? Json() : Json(ended))
        .set("location", printable(location))
        .set("vendor", vendor)
        .set("product", product)
        .set("description", printable(description))
        .set("image", printable(image))
        .set("sha256", sha256)
        .set("only_changed", onlyChanged)
        .set("to_write", toWrite)
        .set("bytes_written", optionalJson(written))
        .set("last_acknowledged", optionalJson(lastAcknowledged))
        .set("result", result.empty() ? Json() : Json(result))
        .set("error", error.empty() ? Json() : Json(error))
        .set("verified", verified)
        .set("finished", finished())
        .set("running", running)
        .set("resume", finished() || resume.empty() ? Json() : Json(printable(resume)));
}

std::string shortTime(const std::string& iso) {
    std::string text = iso.substr(0, 16);
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    return text;
}

std::string Journal::progressFile(const std::string& location) const {
    // A name of its own for each location: the bytes a file name cannot
    // hold, and % itself, as %XX.
    std::string name;
    for (const char c : location) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '.' || c == '-' || c == '_')
            name += c;
        else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", u);
            name += escaped;
        }
    }
    if (name.size() > 200)
        name = sha256Hex(reinterpret_cast<const uint8_t*>(location.data()), location.size());
    return d_directory + "/progress/" + name;
}

bool Journal::read(std::vector<JournalEntry>& entries, std::string& why) const {
    entries.clear();
    if (!enabled()) return true;
    std::string text;
    if (!readTail(file(), READ_LIMIT, text)) {
        if (errno == ENOENT) return true;
        why = file() + ": " + errnoText(errno);
        return false;
    }
    std::map<std::string, size_t> byId;
    forEachRecord(text, [&](const std::string& id, const Json& record, std::string_view) {
        if (record["journal"].integer(0) < 1) return;
        auto [it, fresh] = byId.emplace(id, entries.size());
        if (fresh) {
            entries.emplace_back();
            entries.back().id = id;
        }
        merge(entries[it->second], record);
    });
    // The last update at each location that never ended: its progress
    // record knows more, and says whether its updater is at work.
    std::set<std::string> seen;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (!seen.insert(e->location).second || !e->ended.empty()) continue;
        const std::optional<ProgressRecord> record = readProgress(progressFile(e->location));
        if (!record || record->id != e->id) continue;
        e->running = record->locked;
        e->written = record->written;
        e->lastAcknowledged = record->last;
    }
    return true;
}

std::optional<JournalEntry> Journal::unfinishedAt(const std::string& location) const {
    std::vector<JournalEntry> entries;
    std::string why;
    if (!read(entries, why)) return std::nullopt;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (e->location != location) continue;
        if (e->finished() || e->running) return std::nullopt;
        return *e;
    }
    return std::nullopt;
}

bool Journal::append(const std::vector<std::string>& lines, bool trim, std::string& why) const {
    if (!makeDirectories(d_directory, why)) return false;
    const Lock lock(d_directory + "/journal.lock", why);
    if (!lock) return false;
    const std::string path = file();
    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        created = true;
    }
    if (fd < 0) {
        why = path + ": " + errnoText(errno);
        return false;
    }
    posix::Fd owned(fd);
    std::string text;
    // A line cut short by a crash stays a line of its own.
    struct stat status {};
    char last = '\n';
    if (::fstat(fd, &status) == 0 && status.st_size > 0 && ::pread(fd, &last, 1, status.st_size - 1) == 1 &&
        last != '\n')
        text += '\n';
    for (const std::string& l : lines) text += l + "\n";
    if (!posix::writeAll(fd, text.data(), text.size()) || ::fsync(fd) != 0) {
        why = path + ": " + errnoText(errno);
        return false;
    }
    if (created) syncDirectory(d_directory);
    if (!trim) return true;

    // Cut back to the last JOURNAL_LIMIT updates: written beside it, then
    // renamed over it, so that a crash leaves the one or the other.
    std::string all;
    if (!readTail(path, READ_LIMIT, all)) return true;
    size_t starts = 0;
    for (size_t at = 0; (at = all.find("\"event\": \"start\"", at)) != std::string::npos; ++at) ++starts;
    if (starts <= JOURNAL_LIMIT) return true;
    std::vector<std::pair<std::string, std::string>> kept;  // (id, line)
    std::vector<std::string> order;
    std::set<std::string> ids;
    forEachRecord(all, [&](const std::string& id, const Json&, std::string_view l) {
        if (ids.insert(id).second) order.push_back(id);
        kept.emplace_back(id, std::string(l));
    });
    if (order.size() <= JOURNAL_LIMIT) return true;
    const std::set<std::string> keep(order.end() - static_cast<long>(JOURNAL_LIMIT), order.end());
    std::string rest;
    for (const auto& [id, l] : kept)
        if (keep.count(id)) rest += l + "\n";
    const std::string fresh = path + ".new";
    const posix::Fd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !posix::writeAll(out.get(), rest.data(), rest.size()) || ::fsync(out.get()) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        why = fresh + ": " + errnoText(errno);
        ::unlink(fresh.c_str());
        return false;
    }
    syncDirectory(d_directory);
    return true;
}

bool JournalRecord::start(const Journal& journal, JournalEntry entry, const std::optional<JournalEntry>& before,
                          std::string& why) {
    if (!journal.enabled()) {
        why = "no state folder";
        return false;
    }
    const auto now = std::chrono::system_clock::now();
    entry.id = newId(now);
    entry.started = isoTime(now);
    entry.written = 0;
    entry.lastAcknowledged.reset();
    std::vector<std::string> lines;
    if (before && before->ended.empty() && before->written) lines.push_back(line("progress", entry.started, *before));
    lines.push_back(line("start", entry.started, entry));
    if (!journal.append(lines, false, why)) return false;
    d_journal = &journal;
    d_entry = std::move(entry);
    // The progress record: locked for as long as this update runs. Without
    // one the journal still holds the start line; how far it came is then
    // not known to the next run.
    d_progressPath = journal.progressFile(d_entry.location);
    std::string ignored;
    if (makeDirectories(journal.directory() + "/progress", ignored)) {
        d_progress = posix::Fd(::open(d_progressPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (d_progress && ::flock(d_progress.get(), LOCK_EX | LOCK_NB) != 0) d_progress.reset();
        if (d_progress) writeProgress();
    }
    return true;
}

void JournalRecord::writeProgress() {
    std::string text = Json::object()
                           .set("id", d_entry.id)
                           .set("bytes_written", optionalJson(d_entry.written))
                           .set("last_acknowledged", optionalJson(d_entry.lastAcknowledged))
                           .dump();
    text.resize(PROGRESS_SIZE - 1, ' ');
    text += '\n';
    // One write of the whole record, in place.
    if (::pwrite(d_progress.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        d_progress.reset();
}

void JournalRecord::acknowledged(int32_t written, int32_t address) {
    if (!d_journal) return;
    d_entry.written = written;
    d_entry.lastAcknowledged = address;
    if (d_progress) writeProgress();
}

bool JournalRecord::end(const std::string& result, const std::string& error, std::optional<bool> verified,
                        std::string& why) {
    if (!d_journal) return true;
    d_entry.result = result;
    d_entry.error = error;
    d_entry.verified = verified;
    d_entry.ended = isoTime(std::chrono::system_clock::now());
    const bool ok = d_journal->append({line("end", d_entry.ended, d_entry)}, true, why);
    // The journal says it all now.
    if (ok && d_progress) ::unlink(d_progressPath.c_str());
    d_progress.reset();
    d_journal = nullptr;
    return ok;
}
