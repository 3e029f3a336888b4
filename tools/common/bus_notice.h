// What the buses report (a server that does not answer, an oscilloscope
// that cannot be opened, a setting that cannot be used), worded for the
// user with what to do about it. Shared by the window program and the
// command line.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/windrvr/bus.h"
#include "platform/windrvr/usbip_servers.h"
#include "platform/windrvr/windrvr.h"

// One line, without the program's name: "cannot open the oscilloscope
// 0da8:0001 at bus 1 port 4 address 7: access denied; install the udev
// rule ...".
std::string busNoticeText(const windrvr::BusNotice& notice);

// Whether the notice only explains (a server named twice, and asked once)
// rather than tells of something that did not work.
bool busNoticeIsDetail(const windrvr::BusNotice& notice);

// Prints each distinct notice once, as "PROGRAM: TEXT" on `stream`: a scan
// repeats itself on every device open, its news does not. The details only
// when `verbose`.
class BusNoticePrinter {
public:
    BusNoticePrinter(std::string program, FILE* stream, bool verbose = false)
        : d_program(std::move(program)), d_stream(stream), d_verbose(verbose) {}
    void operator()(const windrvr::BusNotice& notice);

private:
    std::string d_program;
    FILE* d_stream;
    bool d_verbose;
    std::mutex d_mutex;
    std::set<std::string> d_said;
};

// The driver as the programs install it: the buses that the environment
// asks for (as windrvr::configFromEnvironment reads it), their notices
// printed once each on stderr as "PROGRAM: TEXT", the details too when
// `verbose`. A setting that cannot be used (a value not of its form, the
// simulated oscilloscope's file that cannot be opened) is named there, and
// the program ends with exit status 64 (EX_USAGE) before any device is
// looked at: going on without it could meet the wrong oscilloscope. So
// does a recording file that cannot be created. `record`, when given,
// takes the place of ROMWRITE_RECORD (romwrite-cli's --record; empty: no
// recording), and `usbipServers` that of ROMWRITE_USBIP (--usbip).
std::shared_ptr<windrvr::Driver> installSystemDriverFor(
    const char* program, bool verbose = false, const std::optional<std::string>& record = std::nullopt,
    const std::optional<std::vector<windrvr::UsbipServer>>& usbipServers = std::nullopt);
