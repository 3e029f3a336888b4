// What a desktop sees of a window while it is busy: a small X client that
// pings the window (_NET_WM_PING) at a steady pace, times every answer,
// watches the title the window manager shows for "Not Responding", and can
// ask the window manager to close the window (_NET_CLOSE_WINDOW, as its
// close button does) at a given moment.
//
//   wm_probe WINDOW [--close-at-ms N] [--interval-ms N] [--limit-ms N]
//   wm_probe --window-manager     exit 0 once a window manager runs
//
// Runs until the window is unmapped or destroyed (the program ended), then
// prints what it saw and exits 0 when every ping was answered within the
// limit and no "Not Responding" was shown; 1 otherwise; 2 on bad use.
// A ping sent less than the limit before the window went needs no answer.
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
}

struct Options {
    xcb_window_t window = 0;
    std::optional<long> closeAtMs;
    long intervalMs = 200;
    long limitMs = 1000;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    char* end = nullptr;
    o.window = static_cast<xcb_window_t>(std::strtoul(argv[1], &end, 0));
    if (*end != '\0' || o.window == 0) return false;
    for (int i = 2; i + 1 < argc; i += 2) {
        const long value = std::strtol(argv[i + 1], &end, 10);
        if (*end != '\0' || value <= 0) return false;
        if (std::strcmp(argv[i], "--close-at-ms") == 0) o.closeAtMs = value;
        else if (std::strcmp(argv[i], "--interval-ms") == 0) o.intervalMs = value;
        else if (std::strcmp(argv[i], "--limit-ms") == 0) o.limitMs = value;
        else return false;
    }
    return argc % 2 == 0;
}

class Probe {
public:
    Probe(xcb_connection_t* c, xcb_window_t window) : d_c(c), d_window(window) {
        d_root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        d_protocols = atom("WM_PROTOCOLS");
        d_ping = atom("_NET_WM_PING");
        d_close = atom("_NET_CLOSE_WINDOW");
        d_visibleName = atom("_NET_WM_VISIBLE_NAME");
        d_name = atom("_NET_WM_NAME");
        d_utf8 = atom("UTF8_STRING");
        // Answers to pings come back to the root window, for those who
        // listen there to either of these.
        const uint32_t rootMask =
            XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, d_root, XCB_CW_EVENT_MASK, &rootMask);
        const uint32_t windowMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, d_window, XCB_CW_EVENT_MASK, &windowMask);
        xcb_flush(c);
    }

    bool windowThere() {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> reply(
            xcb_get_window_attributes_reply(d_c, xcb_get_window_attributes(d_c, d_window), nullptr),
            &std::free);
        return reply && reply->map_state != XCB_MAP_STATE_UNMAPPED;
    }

    void ping(uint32_t stamp) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = d_window;
        e.type = d_protocols;
        e.data.data32[0] = d_ping;
        e.data.data32[1] = stamp;
        e.data.data32[2] = d_window;
        xcb_send_event(d_c, 0, d_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        xcb_flush(d_c);
    }

    // What the close button of the window manager's frame asks for.
    void askToClose() {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = d_window;
        e.type = d_close;
        e.data.data32[0] = XCB_CURRENT_TIME;
        e.data.data32[1] = 2;  // from a pager or a user's tool
        xcb_send_event(d_c, 0, d_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&e));
        xcb_flush(d_c);
    }

    // The title the window manager shows, where it sets one of its own.
    std::string shownTitle() {
        std::string visible = property(d_visibleName);
        return visible.empty() ? property(d_name) : visible;
    }

    // The stamp of a ping answer in this event, if it is one.
    std::optional<uint32_t> pingAnswer(const xcb_generic_event_t* event) const {
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return std::nullopt;
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (m->type != d_protocols || m->data.data32[0] != d_ping) return std::nullopt;
        if (m->window != d_root) return std::nullopt;  // our own ping, not its answer
        return m->data.data32[1];
    }

    bool isGone(const xcb_generic_event_t* event) const {
        const uint8_t type = event->response_type & 0x7F;
        if (type == XCB_DESTROY_NOTIFY)
            return reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == d_window;
        if (type == XCB_UNMAP_NOTIFY)
            return reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == d_window;
        return false;
    }

private:
    xcb_atom_t atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(d_c, xcb_intern_atom(d_c, 0, std::strlen(name), name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    std::string property(xcb_atom_t name) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(d_c, xcb_get_property(d_c, 0, d_window, name, d_utf8, 0, 1024),
                                   nullptr),
            &std::free);
        if (!reply) return {};
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<size_t>(xcb_get_property_value_length(reply.get())));
    }

    xcb_connection_t* d_c;
    xcb_window_t d_window;
    xcb_window_t d_root;
    xcb_atom_t d_protocols, d_ping, d_close, d_visibleName, d_name, d_utf8;
};

}  // namespace

// A window manager names its check window on the root window.
bool windowManagerRuns(xcb_connection_t* c) {
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr), &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                               nullptr),
        &std::free);
    return reply && xcb_get_property_value_length(reply.get()) == 4;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--window-manager") == 0) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        const bool runs = !xcb_connection_has_error(c) && windowManagerRuns(c);
        xcb_disconnect(c);
        return runs ? 0 : 1;
    }
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: wm_probe WINDOW [--close-at-ms N] [--interval-ms N] [--limit-ms N]\n"
                     "       wm_probe --window-manager\n");
        return 2;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "wm_probe: cannot connect to the display\n");
        return 2;
    }
    Probe probe(c, o.window);
    if (!probe.windowThere()) {
        std::fprintf(stderr, "wm_probe: window 0x%x is not shown\n", o.window);
        return 2;
    }

    const Clock::time_point start = Clock::now();
    // Stamps far from the server's own times, which the window manager's
    // pings carry.
    uint32_t nextStamp = 0xF0000000u;
    std::map<uint32_t, Clock::time_point> pending;
    long pings = 0;
    long answered = 0;
    double slowest = 0;
    long late = 0;
    std::string notResponding;
    std::optional<double> closedAt;
    Clock::time_point nextPing = start;
    Clock::time_point goneAt{};
    bool gone = false;

    while (!gone) {
        const Clock::time_point now = Clock::now();
        if (now >= nextPing) {
            pending[nextStamp] = now;
            probe.ping(nextStamp++);
            ++pings;
            nextPing = now + std::chrono::milliseconds(o.intervalMs);
            const std::string title = probe.shownTitle();
            if (title.find("Not Responding") != std::string::npos && notResponding.empty())
                notResponding = title;
        }
        if (o.closeAtMs && !closedAt && msSince(start, now) >= static_cast<double>(*o.closeAtMs)) {
            probe.askToClose();
            closedAt = msSince(start, now);
        }
        // Unanswered for longer than the limit: late, whatever comes later.
        for (auto it = pending.begin(); it != pending.end();) {
            if (msSince(it->second, now) > static_cast<double>(o.limitMs) && probe.windowThere()) {
                ++late;
                slowest = std::max(slowest, msSince(it->second, now));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }

        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, 20);
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if (const auto stamp = probe.pingAnswer(event)) {
                if (auto it = pending.find(*stamp); it != pending.end()) {
                    ++answered;
                    slowest = std::max(slowest, msSince(it->second, Clock::now()));
                    pending.erase(it);
                }
            } else if (probe.isGone(event)) {
                gone = true;
                goneAt = Clock::now();
            }
            std::free(event);
        }
        if (xcb_connection_has_error(c)) {
            std::fprintf(stderr, "wm_probe: the display went away\n");
            return 1;
        }
    }
    // Pings sent shortly before the window went may stay unanswered.
    for (const auto& [stamp, sent] : pending)
        if (msSince(sent, goneAt) > static_cast<double>(o.limitMs)) ++late;

    std::printf("pings %ld answered %ld late %ld slowest %.0f ms\n", pings, answered, late, slowest);
    if (closedAt) std::printf("close asked at %.0f ms\n", *closedAt);
    std::printf("window gone at %.0f ms\n", msSince(start, goneAt));
    std::printf("not responding: %s\n", notResponding.empty() ? "never" : notResponding.c_str());
    xcb_disconnect(c);
    return late == 0 && notResponding.empty() && answered > 0 ? 0 : 1;
}
