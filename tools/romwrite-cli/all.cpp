#include "tools/romwrite-cli/all.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "tools/romwrite-cli/image_file.h"
#include "tools/romwrite/printable.h"

extern char** environ;

namespace cli {
namespace {

// One child and what it has said.
struct Child {
    windrvr::ScannedDevice device;
    pid_t pid = -1;
    int out = -1, err = -1;  // read ends of its stdout and stderr
    std::string json;        // its stdout: one JSON document
    std::string pending;     // a stderr line not finished yet
    int32_t done = 0, total = 0;
    int code = -1;
    long peakKb = 0;  // its largest resident size
};

// The value after "key": in the child's JSON document (numbers, true,
// false, null), or "".
std::string field(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = json.find(tag);
    if (at == std::string::npos) return "";
    const size_t start = at + tag.size();
    const size_t end = json.find_first_of(",}", start);
    return json.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

const char* resultText(int code, bool verify) {
    switch (code) {
    case EXIT_DONE: return verify ? "verified" : "written";
    case EXIT_IMAGE_REFUSED: return "image refused";
    case EXIT_NO_DEVICE: return "not opened";
    case EXIT_WRITE_FAILED: return "write failed";
    case EXIT_VERIFY_FAILED: return "verify failed";
    case EXIT_USAGE: return "not started";
    case EXIT_INTERRUPTED: return "interrupted";
    default: return "ended abnormally";
    }
}

bool spawn(const std::string& self, const std::vector<std::string>& args, Child& child) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> all = {self};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        child.pid = -1;
        return false;
    }
    child.out = out[0];
    child.err = err[0];
    return true;
}

// A progress line of a child: "written N of M bytes (P%)".
bool progressLine(const std::string& line, int32_t& done, int32_t& total) {
    int percent = 0;
    return std::sscanf(line.c_str(), "written %d of %d bytes (%d%%)", &done, &total, &percent) == 3;
}

class Board {
public:
    Board(Output& out, std::vector<Child>& children) : d_out(out), d_children(children) {
        for (const Child& c : children)
            d_width = std::max(d_width, printable(c.device.location).size());
    }

    // A child's line: progress updates the board, anything else is shown
    // with the child's location in front.
    void line(Child& c, const std::string& text) {
        if (progressLine(text, c.done, c.total)) {
            if (terminal())
                draw();
            else
                d_out.say(prefix(c) + text);
            return;
        }
        if (text.rfind("Writing ", 0) == 0 && text.find("Do not unplug") != std::string::npos)
            return;  // said once for all
        clear();
        d_out.error(prefix(c) + text);
        draw();
    }

    void draw() {
        if (!terminal() || d_out.quiet()) return;
        FILE* s = d_out.human();
        if (d_drawn) std::fprintf(s, "\x1b[%zuA", d_children.size());
        for (const Child& c : d_children) {
            const int room = d_out.terminal().columns - static_cast<int>(d_width) - 2;
            std::fprintf(s, "\r%s%s\x1b[K\n", prefix(c).c_str(),
                         Progress::barLine(room, c.done, c.total > 0 ? c.total : 1, 0, 0).c_str());
        }
        std::fflush(s);
        d_drawn = true;
    }

private:
    bool terminal() const { return d_out.terminal().isTerminal; }
    std::string prefix(const Child& c) const {
        std::string where = printable(c.device.location);
        where.resize(d_width, ' ');
        return where + "  ";
    }
    void clear() {
        if (!d_drawn) return;
        std::fprintf(d_out.human(), "\x1b[%zuA\x1b[J", d_children.size());
        d_drawn = false;
    }

    Output& d_out;
    std::vector<Child>& d_children;
    size_t d_width = 0;
    bool d_drawn = false;
};

// Reads what there is on fd; false at its end.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buffer) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

std::string fileNameSafe(const std::string& location) {
    std::string out = location;
    for (char& c : out)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) c = '_';
    return out;
}

int updateAll(const Options& options, Context& context) {
    Output& out = context.output;
    // The image is checked once, here: a refusal is one message, not one per child.
    if (const UpdateRefusal refusal = updateRefusal(readImageFile(options.image), options.force);
        !refusal.reason.empty()) {
        out.error(printable(options.image) + ": " + refusal.message);
        if (out.json())
            out.data(format("{\"results\": [], \"exit_code\": %d}", EXIT_IMAGE_REFUSED));
        return EXIT_IMAGE_REFUSED;
    }
    const auto devices = context.listDevices ? context.listDevices()
                                             : std::vector<windrvr::ScannedDevice>{};
    if (devices.empty()) {
        out.error("USB initialize Failed: no oscilloscope found.");
        if (out.json()) out.data(format("{\"results\": [], \"exit_code\": %d}", EXIT_NO_DEVICE));
        return EXIT_NO_DEVICE;
    }

    std::vector<Child> children(devices.size());
    out.say(format("Updating %zu oscilloscopes at the same time. Do not unplug them.", devices.size()));
    for (size_t i = 0; i < devices.size(); ++i) {
        Child& c = children[i];
        c.device = devices[i];
        std::string backup = options.backup;
        if (const size_t at = backup.find("{}"); at != std::string::npos)
            backup.replace(at, 2, fileNameSafe(c.device.location));
        if (!spawn(context.self, childArguments(options, c.device.location, backup), c)) {
            out.error(printable(c.device.location) + ": cannot start an updater: " +
                      std::strerror(errno));
            c.code = EXIT_NO_DEVICE;
        }
    }

    Board board(out, children);
    board.draw();
    bool forwarded = false;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<Child*, bool>> owners;  // (child, is stderr)
        for (Child& c : children) {
            if (c.out >= 0) fds.push_back({c.out, POLLIN, 0}), owners.emplace_back(&c, false);
            if (c.err >= 0) fds.push_back({c.err, POLLIN, 0}), owners.emplace_back(&c, true);
        }
        if (fds.empty()) break;
        if (!forwarded && context.interrupted != nullptr && context.interrupted->load()) {
            // Each child stops after the byte it is writing.
            for (Child& c : children)
                if (c.pid > 0) ::kill(c.pid, SIGINT);
            forwarded = true;
        }
        const int ready = ::poll(fds.data(), fds.size(), 100);
        if (ready <= 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            Child& c = *owners[k].first;
            int& fd = owners[k].second ? c.err : c.out;
            std::string got;
            const bool open = drain(fd, got);
            if (owners[k].second) {
                c.pending += got;
                for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
                    board.line(c, c.pending.substr(0, nl));
                    c.pending.erase(0, nl + 1);
                }
            } else {
                c.json += got;
            }
            if (!open || got.empty()) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    int worst = EXIT_DONE;
    for (Child& c : children) {
        if (c.pid > 0) {
            int status = 0;
            rusage usage{};
            while (::wait4(c.pid, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            c.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            c.peakKb = usage.ru_maxrss;
        }
        worst = std::max(worst, c.code);
    }

    if (out.json()) {
        std::string doc = "{\"results\": [";
        for (size_t i = 0; i < children.size(); ++i) {
            std::string json = children[i].json;
            while (!json.empty() && (json.back() == '\n' || json.back() == ' ')) json.pop_back();
            // the child's own document, with what its process cost
            if (!json.empty() && json.back() == '}')
                json.insert(json.size() - 1, format(", \"peak_memory_kb\": %ld", children[i].peakKb));
            doc += (i ? ", " : "") + (json.empty() ? "null" : json);
        }
        out.data(doc + format("], \"exit_code\": %d}", worst));
        return worst;
    }
    // The summary goes where the messages went: it is for people.
    size_t width = 8;
    for (const Child& c : children) width = std::max(width, printable(c.device.location).size());
    out.say(format("%-*s  %-16s  %13s  %s", static_cast<int>(width), "location", "result",
                   "bytes written", "verified"));
    for (const Child& c : children) {
        const std::string written = field(c.json, "bytes_written");
        const std::string verified = field(c.json, "verified");
        out.say(format("%-*s  %-16s  %13s  %s", static_cast<int>(width),
                       printable(c.device.location).c_str(), resultText(c.code, options.verify),
                       written.empty() ? "-" : written.c_str(),
                       verified == "true" ? "yes" : verified == "false" ? "NO" : "-"));
    }
    if (worst == EXIT_DONE)
        out.say("Power-cycle the oscilloscopes to start the new firmware.");
    return worst;
}

}  // namespace cli
