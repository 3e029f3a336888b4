/*
 * runAll checks the image and looks for oscilloscopes once, then hands the devices to Parent.
 * Parent starts one child process per device, at most d_jobs at a time, and reads the children's
 * event and stderr lines through readChildren. From those lines it draws a live board on a
 * terminal, or writes log lines otherwise. Each Child goes from waiting to running to ended and
 * keeps a result Json, which is either its own result event or one the parent synthesizes. On a
 * stop, the parent forwards the signal to the running children and marks the unstarted ones
 * skipped. After the loop, the worst exit code is returned and a summary follows; with --repeat,
 * rescans add rows as devices come.
 */
#include "tools/romwrite-cli/all.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>

#include "tools/common/printable.h"
#include "tools/romwrite-cli/children.h"
#include "tools/romwrite-cli/commands.h"
#include "tools/romwrite-cli/image_file.h"
#include "tools/romwrite-cli/modes.h"
#include "tools/romwrite-cli/result.h"

namespace cli {
namespace {

// One oscilloscope's row of the board: its child and what it has said.
struct Child {
    enum State { waiting, running, ended };

    windrvr::ScannedDevice device;
    std::string where;  // the location, printable
    // start() moves a child to running, or straight to ended when it cannot be spawned; end() is
    // the only other way to ended.
    State state = waiting;
    ChildProcess process;
    std::string phase;             // "reading", "writing", "verifying"
    // Taken from progress events; total is also taken from the writing phase event, so the bar has
    // a size before the first progress.
    int32_t done = 0, total = 0;
    // The rate is started at the first progress event only. lastTenth is the last tenth of total
    // that was logged when the output is no terminal.
    RateMeter rate;
    bool rateStarted = false;
    int lastTenth = 0;
    Json result;  // its result event's fields; null until then
    // Stays -1 until the child ends; it is then the process's code or the synthesized result's
    // exit_code.
    int code = -1;
    // Used only on non-terminal output, so a log says "waiting its turn" once per child.
    bool saidWaiting = false;
    bool gone = false;  // --repeat: it has left since it ended
};

class Parent {
public:
    Parent(const Options& options, Context& context, const std::vector<windrvr::ScannedDevice>& devices)
        : d_options(options), d_context(context), d_out(context.output()) {
        for (const auto& d : devices) add(d);
        // Without --jobs the limit is twice the processor count, and at least 2 when processors()
        // gives 0.
        d_jobs = options.jobs ? options.jobs : 2 * std::max(1u, context.processors());
    }

    int run();

private:
    bool terminal() { return d_out.terminal().isTerminal && !d_out.quiet(); }
    // Pads the location to d_width, the widest location added so far, so the columns of the board
    // and log line up.
    std::string prefix(const Child& c) const {
        std::string where = c.where;
        where.resize(d_width, ' ');
        return where + "  ";
    }
    void add(const windrvr::ScannedDevice& device);
    void rescan();
    void ended(Child& c);
    void start(Child& c);
    Json synthesized(const Child& c, Outcome outcome, const std::string& reason = "") const;
    void end(Child& c, const Json& synthesized = Json());
    void line(Child& c, const std::string& text);
    void stderrLine(const std::string& text);
    void draw(bool now);
    std::string row(Child& c, int columns);
    void summary(int worst);
    void sayStop();

    const Options& d_options;
    Context& d_context;
    Output& d_out;
    // A deque keeps references to earlier children valid when --repeat appends, and the loop holds
    // pointers to their processes.
    std::deque<Child> d_children;  // --repeat adds to it
    // Counts ended children; with --repeat it numbers each result line.
    size_t d_ended = 0;
    size_t d_width = 0;
    unsigned d_jobs = 1;
    // Keys carry their kind ("stderr:", "notice:", "warning:"), so the same words of different
    // kinds are each said once.
    std::set<std::string> d_said;  // what the children said that is said once for all
    Clock::time_point d_lastDraw{};
};

void Parent::add(const windrvr::ScannedDevice& device) {
    Child& c = d_children.emplace_back();
    c.device = device;
    c.where = printable(device.location);
    d_width = std::max(d_width, c.where.size());
}

// --repeat: the oscilloscopes that have come since, and those that have
// left (the next one there is new).
void Parent::rescan() {
    // Only ended children can be marked gone, and a gone child is no longer matched. A device that
    // comes back at the same location therefore gets a new Child and a new run.
    const auto devices = d_context.listDevices();
    const auto present = [&devices](const std::string& location) {
        for (const auto& d : devices)
            if (d.location == location) return true;
        return false;
    };
    size_t here = 0;
    for (Child& c : d_children) {
        if (c.state == Child::ended && !c.gone && !present(c.device.location)) {
            c.gone = true;
            // (a terminal's board drops its row)
            if (!terminal()) d_out.say(prefix(c) + "has left");
        }
        here += !c.gone;
    }
    for (const auto& d : devices) {
        bool known = false;
        for (const Child& c : d_children) known = known || (!c.gone && c.device.location == d.location);
        // New devices are added only while fewer than ALL_LIMIT children are not gone.
        if (!known && here < ALL_LIMIT) {
            add(d);
            ++here;
        }
    }
}

// A child's result is in: said at once with --repeat, in the table otherwise.
void Parent::ended(Child& c) {
    ++d_ended;
    if (!d_options.repeat) return;
    d_out.say(oneOfMany(d_ended, c.where, c.result, d_options));
}

// The result of a child that gave none of its own.
Json Parent::synthesized(const Child& c, Outcome outcome, const std::string& reason) const {
    Result r;
    r.device = c.device;
    r.outcome = outcome;
    r.reason = reason;
    return toJson(r, d_options);
}

void Parent::start(Child& c) {
    std::string file = d_options.saveTo;
    if (const size_t at = file.find("{}"); at != std::string::npos) file.replace(at, 2, fileNameSafe(c.device.location));
    std::string why;
    // A spawn failure ends the child at once with a notStarted result, so it never takes a --jobs
    // slot.
    if (!c.process.start(d_context.self(), childArguments(d_options, c.device.location, file), why)) {
        c.state = Child::ended;
        c.result = synthesized(c, Outcome::notStarted, why);
        c.code = exitCodeOf(Outcome::notStarted);
        ended(c);
        return;
    }
    c.state = Child::running;
}

// A running child is reaped here, blocking until it exits. It keeps its own result event if it
// gave one; otherwise an endedAbnormally result is made from its exit, where code 137 reads
// "killed by signal 9". A child that never ran takes the given result instead (skipped on a stop),
// with its exit_code or EXIT_INTERRUPTED.
void Parent::end(Child& c, const Json& given) {
    if (c.state == Child::running) {
        const ChildProcess::End end = c.process.wait();
        c.code = end.code;
        if (c.result.isNull())
            c.result = synthesized(c, Outcome::endedAbnormally,
                                   end.killed ? format("killed by signal %d", end.code - 128)
                                              : format("exit code %d", end.code))
                           .set("exit_code", c.code);
    } else if (!given.isNull()) {
        c.result = given;
        c.code = static_cast<int>(given["exit_code"].integer(EXIT_INTERRUPTED));
    }
    c.state = Child::ended;
    ended(c);
}

void Parent::stderrLine(const std::string& text) {
    // A bus's notice is the same in every child: said once.
    if (d_said.insert("stderr:" + text).second) d_out.error(text);
}

void Parent::line(Child& c, const std::string& text) {
    // Lines that are not JSON objects are ignored.
    const std::optional<Json> parsed = Json::parse(text);
    if (!parsed || !parsed->isObject()) return;
    const Json& e = *parsed;
    const std::string event = e["event"].string();
    if (event == "message") {
        const std::string level = e["level"].string();
        const std::string words = e["text"].string();
        // Notes on the image are the same for every oscilloscope: said
        // once. The narration and the failures come back in the table.
        if (level == "notice" && d_said.insert("notice:" + words).second) d_out.notice(words);
        if (level == "warning" && d_said.insert("warning:" + words).second) d_out.warning(words);
        if (level == "step") d_out.step(prefix(c) + words);
        if (level == "detail") d_out.detail(prefix(c) + words);
    } else if (event == "phase") {
        c.phase = e["phase"].string();
        // Only the writing phase carries the total the bar is drawn against.
        if (c.phase == "writing") c.total = static_cast<int32_t>(e["total"].integer(0));
        draw(true);
    } else if (event == "progress") {
        // A missing field keeps the value that was already there.
        c.done = static_cast<int32_t>(e["done"].integer(c.done));
        c.total = static_cast<int32_t>(e["total"].integer(c.total));
        if (!c.rateStarted) {
            c.rate.start(Clock::now(), c.done);
            c.rateStarted = true;
        }
        if (!d_out.terminal().isTerminal && c.total > 0) {
            // The product is taken in 64 bits so done * 10 cannot overflow. For example, 5000 of
            // 16384 gives tenth 3; since lastTenth starts at 0, the first log line appears at 10%.
            const int tenth = static_cast<int>(int64_t{c.done} * 10 / c.total);
            if (tenth != c.lastTenth) {
                c.lastTenth = tenth;
                d_out.say(prefix(c) + Progress::progressLine(c.done, c.total));
            }
        }
        // Forced when the write is complete, so the full bar is shown despite the 100 ms throttle
        // in draw.
        draw(c.done == c.total);
    } else if (event == "result") {
        // Every member except "event" is kept; this object becomes the child's row in the summary
        // and in --json.
        c.result = Json::object();
        for (const auto& [key, value] : e.members())
            if (key != "event") c.result.set(key, value);
    }
}

std::string Parent::row(Child& c, int columns) {
    // The width left after the padded location and its two spaces.
    const int room = columns - static_cast<int>(d_width) - 2;
    std::string state;
    switch (c.state) {
    case Child::waiting: state = "waiting its turn"; break;
    case Child::ended: state = resultWord(c.result, d_options); break;
    case Child::running:
        if (c.phase == "writing")
            state = Progress::barLine(room, c.done, c.total > 0 ? c.total : 1,
                                      c.rate.rate(c.done, Clock::now()));
        else if (c.phase == "reading")
            state = "reading the EEPROM";
        else if (c.phase == "verifying")
            state = "verifying";
        else if (c.phase == "confirming")
            state = "verified; waiting for its power cycle";
        else
            state = "opening";
        break;
    }
    std::string text = prefix(c) + state;
    // Rows are cut to columns - 1, never below 0, so no row reaches the terminal's last column.
    if (static_cast<int>(text.size()) > columns - 1) text.resize(static_cast<size_t>(std::max(columns - 1, 0)));
    return text;
}

void Parent::draw(bool now) {
    if (!terminal()) return;
    const auto t = Clock::now();
    // Redraws come at most every 100 ms unless forced.
    if (!now && t - d_lastDraw < std::chrono::milliseconds(100)) return;
    d_lastDraw = t;
    const Terminal& term = d_out.terminal();
    // A board taller than the terminal could not be redrawn in place: then
    // the running ones, and a line for the others.
    const size_t room = term.rows > 3 ? static_cast<size_t>(term.rows - 2) : 1;
    std::vector<std::string> rows;
    size_t shown = 0;
    for (const Child& c : d_children) shown += !c.gone;
    if (shown <= room) {
        for (Child& c : d_children)
            if (!c.gone) rows.push_back(row(c, term.columns));
    } else {
        size_t waiting = 0, ended = 0;
        for (Child& c : d_children) {
            if (c.state == Child::waiting) ++waiting;
            if (c.state == Child::ended) ++ended;
            // At most room - 1 running rows are kept, so the "done, waiting" line still fits: room
            // 22 allows 21 running rows plus that line.
            if (c.state == Child::running && rows.size() + 1 < room) rows.push_back(row(c, term.columns));
        }
        std::string others = format("%zu done, %zu waiting their turn", ended, waiting);
        if (static_cast<int>(others.size()) > term.columns - 1) others.resize(static_cast<size_t>(std::max(term.columns - 1, 0)));
        rows.push_back(others);
    }
    d_out.live(rows);
}

void Parent::summary(int worst) {
    if (d_out.json()) {
        Json results = Json::array();
        for (const Child& c : d_children) results.push(c.result);
        d_out.data(Json::object().set("results", results).set("exit_code", worst).dump());
    }
    // The summary goes where the messages went: it is for people.
    if (d_options.repeat) {
        std::vector<Json> results;
        for (const Child& c : d_children) results.push_back(c.result);
        d_out.say(tally(results, d_options));
    }
    // The column is at least 8 wide, the width of the "location" header.
    size_t width = std::max<size_t>(8, d_width);
    std::string table = format("%-*s  %-20s  %13s  %s", static_cast<int>(width), "location", "result",
                               "bytes written", "verified");
    bool resume = false;
    std::string failures;
    for (const Child& c : d_children) {
        const Json& r = c.result;
        const Json& written = r["bytes_written"];
        const std::optional<bool> verified = r["verified"].boolean();
        table.append("\n").append(format("%-*s  %-20s  %13s  %s", static_cast<int>(width), c.where.c_str(),
                               resultWord(r, d_options).c_str(),
                               written.isNull() ? "-" : std::to_string(written.integer()).c_str(),
                               !verified ? "-" : *verified ? "yes" : "NO"));
        // A result without a known outcome counts as endedAbnormally.
        const Outcome outcome = outcomeNamed(r["outcome"].string()).value_or(Outcome::endedAbnormally);
        if (outcome == Outcome::done) continue;
        // Any unfinished or skipped oscilloscope makes the summary print the resume command.
        resume = resume || needsFinishing(outcome) || outcome == Outcome::skipped;
        // The table says enough of these.
        if (outcome == Outcome::interrupted || outcome == Outcome::skipped) continue;
        const std::string error = r["error"].string();
        // An error fits when "where: error" is at most 79 characters. A longer one goes below its
        // location, wrapped to 77 and indented by two spaces.
        if (c.where.size() + 2 + error.size() <= 79) {
            failures += "\n" + c.where + ": " + error;
            continue;
        }
        failures += "\n" + c.where + ":";
        std::string lines = wrap(error, 77);
        for (size_t nl; (nl = lines.find('\n')) != std::string::npos; lines.erase(0, nl + 1))
            failures += "\n  " + lines.substr(0, nl);
        failures += "\n  " + lines;
    }
    if (!d_options.repeat) d_out.say(table);
    // substr(1) drops the newline that leads the first failure.
    if (!failures.empty() && !d_options.repeat) d_out.error(failures.substr(1));
    // Only update mode ends with advice on powering off.
    if (d_options.mode != Mode::update) return;
    if (resume)
        d_out.error(wrap("Do not power off or unplug the oscilloscopes: they keep running their old "
                         "firmware until they are powered off. To finish the update, run:") +
                    "\n  " + printable(resumeCommand(d_options, "")));
    else if (worst == EXIT_DONE)
        d_out.say("Power-cycle the oscilloscopes to start the new firmware.");
}

int Parent::run() {
    const char* verb = modeRow(d_options.mode).verb;
    const std::string warning = d_options.mode == Mode::update ? " Do not unplug them." : "";
    if (d_options.repeat)
        d_out.say(format("%s every oscilloscope that comes, %u at a time (Ctrl-C ends).", verb, d_jobs));
    else if (d_jobs >= d_children.size())
        d_out.say(format("%s %zu oscilloscopes at the same time.", verb, d_children.size()) + warning);
    else
        d_out.say(format("%s %zu oscilloscopes, %u at a time.", verb,
                         d_children.size(), d_jobs) +
                  warning);
    bool forwarded = false;
    size_t next = 0;
    Clock::time_point nextScan = Clock::now();
    for (;;) {
        const bool stop = d_context.interrupted();
        // With --repeat the device list is rescanned every 250 ms until a stop.
        if (d_options.repeat && !stop && Clock::now() >= nextScan) {
            rescan();
            nextScan = Clock::now() + std::chrono::milliseconds(250);
        }
        size_t running = 0;
        for (const Child& c : d_children) running += c.state == Child::running;
        // Children are started in the order they were added. running counts only those that
        // spawned, so a failed start does not use up a slot.
        while (!stop && running < d_jobs && next < d_children.size()) {
            start(d_children[next++]);
            running += d_children[next - 1].state == Child::running;
        }
        if (stop && !forwarded) {
            // Each child is told what the parent was: after Ctrl-C it stops
            // after the byte it is writing, after SIGTERM or SIGHUP once its
            // write and verify are over. The others never start.
            const int by = d_context.stopSignals().stoppedBy();
            for (Child& c : d_children)
                if (c.state == Child::running) c.process.signal(by != 0 ? by : SIGINT);
            forwarded = true;
        }
        // Every child not yet started is ended as skipped, and next reaches the end, so no more
        // start.
        if (stop)
            for (; next < d_children.size(); ++next)
                end(d_children[next], synthesized(d_children[next], Outcome::skipped));
        if (!terminal())
            // A log says once which ones wait.
            for (size_t i = next; i < d_children.size(); ++i)
                if (!d_children[i].saidWaiting) {
                    d_out.say(prefix(d_children[i]) + "waiting its turn");
                    d_children[i].saidWaiting = true;
                }
        draw(false);

        // A running child with both pipes closed is reaped at once. The others' pipes are
        // collected for polling.
        std::vector<ChildProcess*> talking;
        for (Child& c : d_children) {
            if (c.state != Child::running) continue;
            if (c.process.talking()) {
                talking.push_back(&c.process);
                continue;
            }
            end(c);
            draw(true);
        }
        // With no pipe open, the loop ends once every child has ended. Under --repeat it instead
        // sleeps 100 ms and goes round to rescan, until a stop.
        if (talking.empty()) {
            bool all = true;
            for (const Child& c : d_children) all = all && c.state == Child::ended;
            if (all && (!d_options.repeat || stop)) break;
            if (all) ::poll(nullptr, 0, 100);  // --repeat: until the next comes
            continue;
        }
        // Each line is routed to the Child whose process object it came from.
        readChildren(talking, 100, [this](ChildProcess& process, bool events, const std::string& text) {
            for (Child& c : d_children)
                if (&c.process == &process) {
                    if (events)
                        line(c, text);
                    else
                        stderrLine(text);
                }
        });
    }
    d_out.endLive(false);
    int worst = EXIT_DONE;
    // The result is the highest exit code among the children, and at least EXIT_DONE.
    for (const Child& c : d_children) worst = std::max(worst, c.code);
    summary(worst);
    sayStop();
    return worst;
}

// What stopped the run, if a signal other than Ctrl-C did; said last.
void Parent::sayStop() {
    std::string notice = stopNotice(d_context.stopSignals().stoppedBy(), false);
    if (notice.empty()) return;
    size_t skipped = 0;
    // Counts the children that were ended as skipped, so the notice can say how many never
    // started.
    for (const Child& c : d_children) skipped += c.result["outcome"].string() == outcomeName(Outcome::skipped);
    notice.pop_back();  // its full stop
    notice += ": the oscilloscopes being written were finished first";
    if (skipped)
        notice += format("; %zu waiting %s turn %s not started", skipped, skipped == 1 ? "its" : "their",
                         skipped == 1 ? "was" : "were");
    d_out.error(wrap(notice + "."));
}

}  // namespace

// Each byte that is not a letter, digit, '.' or '-' becomes '_', so the length stays the same.
std::string fileNameSafe(const std::string& location) {
    std::string out = location;
    for (char& c : out)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) c = '_';
    return out;
}

int runAll(const Options& options, Context& context) {
    Output& out = context.output();
    const ModeRow& mode = modeRow(options.mode);
    Result refused;
    // The image is checked once, here: a refusal is one message, not one per child.
    if (mode.image) {
        const ImageFile file = readImageFile(options.image);
        const UpdateRefusal refusal =
            mode.writing ? updateRefusal(file, options.force) : UpdateRefusal{file.refusal};
        if (!refusal.reason.empty()) {
            refused.outcome = Outcome::imageRefused;
            refused.reason = refusal.reason;
            refused.forceable = refusal.forceable;
        }
    }
    std::vector<windrvr::ScannedDevice> devices;
    // Devices are looked for only when the image was accepted.
    if (refused.outcome == Outcome::done) {
        devices = context.listDevices();
        // (--repeat waits in the parent's loop, for each one that comes)
        if (devices.empty() && options.wait && !options.repeat) {
            out.say(options.waitSeconds ? format("Waiting for an oscilloscope (at most %d s; Ctrl-C stops).",
                                                 options.waitSeconds)
                                        : std::string("Waiting for an oscilloscope (Ctrl-C stops)."));
            std::optional<Clock::time_point> deadline;
            if (options.waitSeconds) deadline = Clock::now() + std::chrono::seconds(options.waitSeconds);
            devices = scanUntil(context, deadline, [](const auto& found) { return !found.empty(); }).devices;
            // An empty wait ended by Ctrl-C counts as stoppedWaiting; any other empty wait records
            // how long it waited.
            if (devices.empty() && context.interrupted()) refused.outcome = Outcome::stoppedWaiting;
            if (devices.empty()) refused.waited = options.waitSeconds;
        }
        // --repeat may start with no device, since its loop waits for them.
        if (devices.empty() && refused.outcome == Outcome::done && !options.repeat)
            refused.outcome = Outcome::noDevice;
        // More than ALL_LIMIT devices refuses the whole run, and lists what was found.
        if (devices.size() > ALL_LIMIT) {
            refused.outcome = Outcome::tooManyDevices;
            refused.found = devices;
        }
    }
    // A refusal is said as text and, with --json, as a document with an empty results array.
    if (refused.outcome != Outcome::done) {
        renderText(refused, options, out);
        if (out.json())
            out.data(Json::object()
                         .set("results", Json::array())
                         .set("error", outcomeText(refused))
                         .set("exit_code", refused.exitCode())
                         .dump());
        return refused.exitCode();
    }
    return Parent(options, context, devices).run();
}

}  // namespace cli
