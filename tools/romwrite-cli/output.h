// What romwrite-cli prints, and where: machine output (--list lines, the
// --json document, the --json-lines events) alone on stdout; human
// messages and progress on stdout too unless --json is given (then on
// stderr); errors on stderr. Every message is flushed as it is made, so
// that a combined log (> log 2>&1) shows the lines in the order they
// happened. With --json-lines every message is an event line instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/json.h"
#include "tools/romwrite-cli/options.h"

namespace cli {

using Clock = std::chrono::steady_clock;

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct Terminal {
    bool isTerminal = false;  // the human stream is a terminal: a redrawn bar
    int columns = 80;         // its width
    int rows = 24;            // its height
};

// The kinds of message, as --json-lines names them.
enum class Level { info, notice, warning, step, detail, error };
const char* levelName(Level level);

class Output {
public:
    Output(FILE* out, FILE* err, Terminal terminal) : d_out(out), d_err(err), d_terminal(terminal) {}

    void setFormat(Format format) { d_format = format; }
    void setQuiet(bool quiet) { d_quiet = quiet; }
    void setVerbose(int verbose) { d_verbose = verbose; }
    Format format() const { return d_format; }
    bool json() const { return d_format == Format::json; }
    bool lines() const { return d_format == Format::lines; }
    bool quiet() const { return d_quiet; }
    int verbose() const { return d_verbose; }

    // From now on the terminal is measured again with `measure` whenever
    // `resized` has been set (by SIGWINCH).
    void watchResize(std::atomic<bool>* resized, std::function<Terminal()> measure);
    // The terminal as it is now.
    const Terminal& terminal();

    void say(const std::string& text);      // narration, unless --quiet
    void notice(const std::string& text);   // a note on the image or device, unless --quiet
    void warning(const std::string& text);  // on stderr, always
    void step(const std::string& text);     // with -v
    void detail(const std::string& text);   // with -vv
    void error(const std::string& text);    // on stderr, always
    void note(const std::string& text);     // on stderr, unless --quiet: beside machine output
    void data(const std::string& text);     // machine output, on stdout
    // With --json-lines: one event line, {"event": EVENT, ...fields}.
    void event(const char* name, Json fields = Json::object());

    // Lines redrawn in place at the bottom of the terminal (a bar, a board
    // of bars): each call replaces what the last one drew. A message made
    // meanwhile is printed above them. Each row must be narrower than the
    // terminal.
    void live(const std::vector<std::string>& rows);
    // Ends the redrawing: the rows stay as last drawn, or are erased.
    void endLive(bool keep);

    // The human stream itself.
    FILE* human() const { return d_format == Format::text ? d_out : d_err; }

private:
    void message(Level level, FILE* stream, const std::string& text);
    void put(FILE* stream, const std::string& text);
    void eraseLive();
    void drawLive();

    FILE* d_out;
    FILE* d_err;
    Terminal d_terminal;
    std::atomic<bool>* d_resized = nullptr;
    std::function<Terminal()> d_measure;
    Format d_format = Format::text;
    bool d_quiet = false;
    int d_verbose = 0;
    std::vector<std::string> d_live;  // as drawn
    bool d_liveDrawn = false;
};

// Bytes per second and the time left of a run of writes, from when it
// began; unknown (0) for its first half second.
class RateMeter {
public:
    void start(Clock::time_point now, int32_t done = 0);
    // Bytes per second at `done`, 0 while not yet known.
    double rate(int32_t done, Clock::time_point now) const;

private:
    std::optional<Clock::time_point> d_start;
    int32_t d_startDone = 0;
};

// Progress of the writes: on a terminal a bar redrawn in place that fits
// its width (never wraps, redrawn on a resize), otherwise one line per
// 10 %; with --json-lines a progress event at most every 100 ms; nothing
// with --quiet.
class Progress {
public:
    Progress(Output& output, int32_t total);
    ~Progress() { interrupt(); }
    void step(int32_t done);
    // `observer` is told every step's `done`, before it is shown.
    void onStep(std::function<void(int32_t done)> observer) { d_observer = std::move(observer); }
    // Ends a bar left half drawn.
    void interrupt();

    // The bar line for `columns`: what fits of percentage, bytes, rate, time
    // left and the warning, without the line's end. A rate of 0 (not known
    // yet) leaves rate and time out.
    static std::string barLine(int columns, int32_t done, int32_t total, double rate);
    // "written 717 of 7168 bytes (10%)"
    static std::string progressLine(int32_t done, int32_t total);

private:
    Output& d_output;
    int32_t d_total;
    std::function<void(int32_t)> d_observer;
    RateMeter d_rate;
    Clock::time_point d_lastDraw{};
    int d_lastTenth = 0;
    bool d_drawing = false;
};

}  // namespace cli
