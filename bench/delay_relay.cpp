// delay-relay: a TCP relay that holds each direction's bytes for half a
// round trip, to time an update over a slow link on one machine:
//   delay-relay --listen 3241 --to 127.0.0.1:3240 --round-trip-ms 20 &
//   ROMWRITE_USBIP=127.0.0.1:3241 romwrite-cli image.iic
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/relay.h"

namespace {

bool number(const char* text, unsigned long& out) {
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && stop == end;
}

int usage() {
    std::fputs("usage: delay-relay --listen PORT --to HOST:PORT --round-trip-ms N\n", stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long listen = 0, upstreamPort = 0, roundTripMs = 0;
    std::string host;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--listen") {
            if (!number(value, listen) || listen == 0 || listen > 65535) return usage();
        } else if (option == "--to") {
            const char* colon = std::strrchr(value, ':');
            if (colon == nullptr || !number(colon + 1, upstreamPort) || upstreamPort == 0 ||
                upstreamPort > 65535)
                return usage();
            host.assign(value, colon);
        } else if (option == "--round-trip-ms") {
            if (!number(value, roundTripMs)) return usage();
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || listen == 0 || host.empty()) return usage();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the relay's threads leave them to this one
    bench::DelayRelay relay(host, uint16_t(upstreamPort), std::chrono::microseconds(roundTripMs * 500),
                            uint16_t(listen));
    std::string error;
    if (!relay.listening(error)) {
        std::fprintf(stderr, "delay-relay: %s\n", error.c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
