// What romwrite-cli prints, and where: machine output (--list lines, the
// --json document) alone on stdout; human messages and progress on stdout
// too unless --json is given (then on stderr); errors on stderr. Every
// message is flushed as it is made, so that a combined log (> log 2>&1)
// shows the lines in the order they happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct Terminal {
    bool isTerminal = false;  // the human stream is a terminal: a redrawn bar
    int columns = 80;         // its width
};

class Output {
public:
    Output(FILE* out, FILE* err, Terminal terminal) : d_out(out), d_err(err), d_terminal(terminal) {}

    void setJson(bool json) { d_json = json; }
    void setQuiet(bool quiet) { d_quiet = quiet; }
    void setVerbose(int verbose) { d_verbose = verbose; }
    bool json() const { return d_json; }
    bool quiet() const { return d_quiet; }
    int verbose() const { return d_verbose; }
    const Terminal& terminal() const { return d_terminal; }

    void say(const std::string& text);    // a human message, unless --quiet
    void step(const std::string& text);   // with -v
    void detail(const std::string& text); // with -vv
    void error(const std::string& text);  // always, on stderr
    void note(const std::string& text);   // on stderr, unless --quiet: beside machine output
    void data(const std::string& text);   // machine output, on stdout
    // The human stream itself, for the progress bar.
    FILE* human() const { return d_json ? d_err : d_out; }

private:
    void put(FILE* stream, const std::string& text);

    FILE* d_out;
    FILE* d_err;
    Terminal d_terminal;
    bool d_json = false;
    bool d_quiet = false;
    int d_verbose = 0;
};

// Progress of the writes: on a terminal a bar redrawn in place that fits
// its width (never wraps), otherwise one line per 10 %; nothing with
// --quiet.
class Progress {
public:
    Progress(Output& output, int32_t total);
    void step(int32_t done);
    // Ends a bar left half drawn.
    void interrupt();

    // The bar line for `columns`: what fits of percentage, bytes, rate, time
    // left and the warning, without the carriage return.
    static std::string barLine(int columns, int32_t done, int32_t total, double rate, int left);

private:
    Output& d_output;
    int32_t d_total;
    std::chrono::steady_clock::time_point d_start;
    std::chrono::steady_clock::time_point d_lastDraw{};
    int d_lastTenth = 0;
    bool d_drawn = false;
};

// JSON pieces: a quoted, escaped string, and a document assembled from them.
std::string jsonString(const std::string& text);

}  // namespace cli
