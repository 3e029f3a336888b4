/*
 * Sends every line romwrite-cli prints to stdout or stderr by format, --quiet and -v level, or
 * turns it into a JSON event line under --json-lines. Output keeps a block of live rows at the
 * bottom of a terminal: each printed line first erases them, is written and flushed, and then they
 * are redrawn beneath it. Progress reports writes through Output: a bar redrawn by live() on a
 * terminal, a line per tenth elsewhere, or throttled progress events. RateMeter supplies the bar's
 * bytes per second and time left.
 */
#include "tools/romwrite-cli/output.h"

#include <cstdarg>

namespace cli {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    // A first pass with no buffer only measures. It uses up `args`, which is why a copy was made
    // for the second pass.
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    // A negative count (a formatting failure) yields an empty string.
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    // The extra byte is for vsnprintf's closing NUL, which lands on the string's own terminator.
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

const char* levelName(Level level) {
    switch (level) {
    case Level::info: return "info";
    case Level::notice: return "notice";
    case Level::warning: return "warning";
    case Level::step: return "step";
    case Level::detail: return "detail";
    case Level::error: return "error";
    }
    // Reached only by a value outside the enumerators, as from a cast.
    return "unknown";
}

void Output::watchResize(std::atomic<bool>* resized, std::function<Terminal()> measure) {
    d_resized = resized;
    d_measure = std::move(measure);
}

const Terminal& Output::terminal() {
    // exchange reads and clears the flag in one step, so a resize signalled while `measure` runs
    // sets it again and is measured next time. isTerminal is kept from the start.
    if (d_resized != nullptr && d_measure && d_resized->exchange(false)) {
        const Terminal now = d_measure();
        d_terminal.columns = now.columns;
        d_terminal.rows = now.rows;
    }
    return d_terminal;
}

void Output::put(FILE* stream, const std::string& text) {
    eraseLive();
    std::fputs(text.c_str(), stream);
    // Every message ends a line, so the live rows redrawn next start on a line of their own.
    if (text.empty() || text.back() != '\n') std::fputc('\n', stream);
    std::fflush(stream);
    drawLive();
}

void Output::message(Level level, FILE* stream, const std::string& text) {
    // Under --json-lines the stream is ignored: stdout carries the event.
    if (lines()) {
        event("message", Json::object().set("level", levelName(level)).set("text", text));
        return;
    }
    // What the human stream carries goes after what stdout already holds.
    if (stream == d_err) std::fflush(d_out);
    put(stream, text);
}

void Output::say(const std::string& text) {
    if (!d_quiet) message(Level::info, human(), text);
}

void Output::notice(const std::string& text) {
    if (!d_quiet) message(Level::notice, human(), text);
}

// Not filtered by --quiet, like error.
void Output::warning(const std::string& text) { message(Level::warning, d_err, text); }

void Output::step(const std::string& text) {
    if (d_verbose >= 1) message(Level::step, human(), text);
}

void Output::detail(const std::string& text) {
    if (d_verbose >= 2) message(Level::detail, human(), text);
}

void Output::error(const std::string& text) { message(Level::error, d_err, text); }

void Output::note(const std::string& text) {
    if (!d_quiet) message(Level::notice, d_err, text);
}

// Bypasses message(), so machine output is never turned into an event and ignores --quiet.
void Output::data(const std::string& text) { put(d_out, text); }

void Output::event(const char* name, Json fields) {
    Json line = Json::object().set("event", name);
    // "event" is set first, then the fields in their order.
    for (const auto& [key, value] : fields.members()) line.set(key, value);
    put(d_out, line.dump());
}

void Output::eraseLive() {
    if (!d_liveDrawn) return;
    // The rows the live lines take now: more than one each when the
    // terminal has narrowed since and wrapped them again.
    const int columns = terminal().columns > 0 ? terminal().columns : 1;
    size_t rows = 0;
    // Rows are counted as wrapped at the current width, rounded up: a 100-character row at 80
    // columns takes 2. An empty row still takes 1.
    for (const std::string& row : d_live) rows += row.empty() ? 1 : (row.size() + columns - 1) / columns;
    // Cursor up that many lines, back to column 0, then clear to the end of the screen.
    std::fprintf(human(), "\x1b[%zuA\r\x1b[J", rows);
    d_liveDrawn = false;
}

void Output::drawLive() {
    if (d_live.empty() || d_liveDrawn) return;
    FILE* stream = human();
    // \x1b[K clears what remains of a longer row drawn there before.
    for (const std::string& row : d_live) std::fprintf(stream, "%s\x1b[K\n", row.c_str());
    std::fflush(stream);
    d_liveDrawn = true;
}

void Output::live(const std::vector<std::string>& rows) {
    // Off a terminal, or under --json-lines, the rows are dropped entirely and d_live is left as
    // it was.
    if (!d_terminal.isTerminal || lines()) return;
    eraseLive();
    d_live = rows;
    drawLive();
}

void Output::endLive(bool keep) {
    if (!keep) eraseLive();
    std::fflush(human());
    // Clearing both means the next message will not erase rows that endLive(true) left in place.
    d_live.clear();
    d_liveDrawn = false;
}

void RateMeter::start(Clock::time_point now, int32_t done) {
    d_start = now;
    d_startDone = done;
}

double RateMeter::rate(int32_t done, Clock::time_point now) const {
    if (!d_start) return 0;
    const double seconds = std::chrono::duration<double>(now - *d_start).count();
    // Unknown (0) for the first half second or while nothing has been written since start. For
    // example, 1000 bytes after 2 s gives 500 B/s.
    if (seconds < 0.5 || done <= d_startDone) return 0;
    return (done - d_startDone) / seconds;
}

Progress::Progress(Output& output, int32_t total) : d_output(output), d_total(total) {
    // Starts from done = 0, so the rate counts every byte of this run.
    d_rate.start(Clock::now());
    if (d_total > 0)
        d_output.say(format("Writing %d %s. Do not unplug the oscilloscope.", d_total, d_total == 1 ? "byte" : "bytes"));
    if (d_output.lines()) d_output.event("phase", Json::object().set("phase", "writing").set("total", d_total));
}

std::string Progress::progressLine(int32_t done, int32_t total) {
    // Multiplies in 64 bits so done * 100 cannot overflow. A total of 0 counts as 100 %.
    const int percent = total > 0 ? static_cast<int>(int64_t{done} * 100 / total) : 100;
    return format("written %d of %d bytes (%d%%)", done, total, percent);
}

std::string Progress::barLine(int columns, int32_t done, int32_t total, double rate) {
    const int percent = total > 0 ? static_cast<int>(int64_t{done} * 100 / total) : 100;
    // What follows the bar, most important first; the rest is dropped as
    // the terminal narrows. One column stays free: writing the last one
    // makes some terminals wrap.
    std::vector<std::string> parts = {format("  %d/%d", done, total)};
    if (rate > 0) {
        // Rounds to the nearest second: 3584 bytes left at 500 B/s gives 7.17 + 0.5, so 7.
        const int left = static_cast<int>((total - done) / rate + 0.5);
        parts.push_back(format("  %.0f B/s", rate));
        // An hour or more shows h:mm:ss (3725 s is "1:02:05"), less shows m:ss.
        parts.push_back(left >= 3600 ? format("  %d:%02d:%02d left", left / 3600, left / 60 % 60, left % 60)
                                     : format("  %d:%02d left", left / 60, left % 60));
    }
    parts.push_back("  do not unplug");
    constexpr int MIN_BAR = 10, MAX_BAR = 40;
    const int room = columns - 1;
    std::string tail = format(" %3d%%", percent);  // always there
    for (const std::string& part : parts) {
        // Parts are added in order while a bar of at least 10 columns and its brackets still fit.
        // The first part that does not fit ends the loop. At 80 columns, 7168 bytes half done at
        // 500 B/s: the tail reaches 51 characters, the bar 26.
        if (static_cast<int>(tail.size() + part.size()) + MIN_BAR + 2 > room) break;
        tail += part;
    }
    int width = room - 2 - static_cast<int>(tail.size());
    if (width > MAX_BAR) width = MAX_BAR;
    // Too narrow even for a one-column bar: only the tail is returned, cut to the room.
    if (width < 1) return tail.substr(0, static_cast<size_t>(room > 0 ? room : 0));
    const int filled = percent * width / 100;
    std::string bar = "[";
    bar.append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(width - filled), '-');
    return bar + "]" + tail;
}

void Progress::step(int32_t done) {
    // The observer hears every step, even one not drawn or with --quiet.
    if (d_observer) d_observer(done);
    if (d_total == 0) return;
    const auto now = Clock::now();
    // The final step bypasses the 100 ms throttle, so the finished state is always shown.
    const bool last = done == d_total;
    if (d_output.lines()) {
        // Often enough for a smooth bar in the --all parent, seldom enough
        // to cost nothing.
        if (!last && now - d_lastDraw < std::chrono::milliseconds(100)) return;
        d_lastDraw = now;
        // Events are sent even with --quiet, which is checked only after this branch.
        d_output.event("progress", Json::object().set("done", done).set("total", d_total));
        return;
    }
    if (d_output.quiet()) return;
    if (d_output.terminal().isTerminal) {
        if (!last && now - d_lastDraw < std::chrono::milliseconds(100)) return;
        d_lastDraw = now;
        d_output.live({barLine(d_output.terminal().columns, done, d_total, d_rate.rate(done, now))});
        d_drawing = !last;
        // Marks the bar as finished and keeps it on screen, so later output starts below it.
        if (last) d_output.endLive(true);
        return;
    }
    const int percent = static_cast<int>(int64_t{done} * 100 / d_total);
    // A line only when the tens digit changes: with 7168 bytes, 717 (10 %) prints, while 0 to 9 %
    // print nothing, as d_lastTenth starts at 0.
    if (percent / 10 != d_lastTenth) {
        d_lastTenth = percent / 10;
        d_output.say(progressLine(done, d_total));
    }
}

void Progress::interrupt() {
    // Only a bar left half drawn is ended. Running from the destructor, this leaves the last bar
    // on screen and the cursor beneath it when writing stops early.
    if (!d_drawing) return;
    d_output.endLive(true);
    d_drawing = false;
}

}  // namespace cli
