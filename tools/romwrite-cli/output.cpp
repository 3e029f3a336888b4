#include "tools/romwrite-cli/output.h"

#include <cstdarg>
#include <vector>

namespace cli {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

void Output::put(FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stream);
    std::fflush(stream);
}

void Output::say(const std::string& text) {
    if (!d_quiet) put(human(), text);
}

void Output::step(const std::string& text) {
    if (d_verbose >= 1) put(human(), text);
}

void Output::detail(const std::string& text) {
    if (d_verbose >= 2) put(human(), text);
}

void Output::error(const std::string& text) {
    std::fflush(d_out);
    put(d_err, text);
}

void Output::note(const std::string& text) {
    if (!d_quiet) error(text);
}

void Output::data(const std::string& text) { put(d_out, text); }

Progress::Progress(Output& output, int32_t total)
    : d_output(output), d_total(total), d_start(std::chrono::steady_clock::now()) {
    if (d_total > 0)
        d_output.say(format("Writing %d bytes. Do not unplug the oscilloscope.", d_total));
}

std::string Progress::barLine(int columns, int32_t done, int32_t total, double rate, int left) {
    const int percent = total > 0 ? static_cast<int>(int64_t{done} * 100 / total) : 100;
    // What follows the bar, most important first; the rest is dropped as
    // the terminal narrows. One column stays free: writing the last one
    // makes some terminals wrap.
    const std::vector<std::string> parts = {
        format("  %d/%d", done, total),
        format("  %.0f B/s", rate),
        format("  %d:%02d left", left / 60, left % 60),
        "  do not unplug",
    };
    constexpr int MIN_BAR = 10, MAX_BAR = 40;
    const int room = columns - 1;
    std::string tail = format(" %3d%%", percent);  // always there
    for (const std::string& part : parts) {
        if (static_cast<int>(tail.size() + part.size()) + MIN_BAR + 2 > room) break;
        tail += part;
    }
    int width = room - 2 - static_cast<int>(tail.size());
    if (width > MAX_BAR) width = MAX_BAR;
    if (width < 1) return tail.substr(0, static_cast<size_t>(room > 0 ? room : 0));
    const int filled = percent * width / 100;
    return "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(width - filled), '-') + "]" + tail;
}

void Progress::step(int32_t done) {
    if (d_output.quiet() || d_total == 0) return;
    const int percent = static_cast<int>(int64_t{done} * 100 / d_total);
    if (d_output.terminal().isTerminal) {
        const auto now = std::chrono::steady_clock::now();
        if (done != d_total && now - d_lastDraw < std::chrono::milliseconds(100)) return;
        d_lastDraw = now;
        const double seconds = std::chrono::duration<double>(now - d_start).count();
        const double rate = seconds > 0 ? done / seconds : 0;
        const int left = rate > 0 ? static_cast<int>((d_total - done) / rate) : 0;
        FILE* stream = d_output.human();
        // \r then the line, then clear what a longer line before left behind
        std::fprintf(stream, "\r%s\x1b[K",
                     barLine(d_output.terminal().columns, done, d_total, rate, left).c_str());
        if (done == d_total) std::fputc('\n', stream);
        std::fflush(stream);
        d_drawn = done != d_total;
    } else if (percent / 10 != d_lastTenth) {
        d_lastTenth = percent / 10;
        d_output.say(format("written %d of %d bytes (%d%%)", done, d_total, percent));
    }
}

void Progress::interrupt() {
    if (!d_drawn) return;
    std::fputc('\n', d_output.human());
    std::fflush(d_output.human());
    d_drawn = false;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += format("\\u%04x", c);
            else
                out += ch;
        }
    }
    return out + "\"";
}

}  // namespace cli
