// A USB/IP server for tests that play the server's side themselves: each
// connection runs the next script in line, on a thread of its own, with the
// protocol's bytes written out literally from its tables (so that the bus
// and virtual-scope cannot agree on a dialect of their own). Also a script
// that answers from the device model and lets a test spoil any answer: a
// hostile server with an oscilloscope behind it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/usbip/socket.h"
#include "platform/windrvr/bus_usbip.h"
#include "simulator/scope.h"
#include "tests/support/bytes.h"

namespace test {

class ScriptServer {
public:
    using Script = std::function<void(int fd)>;

    ScriptServer();
    // Shuts every connection still open, so that their scripts end.
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    uint16_t port() const;
    windrvr::UsbipServer address() const { return {"127.0.0.1", port()}; }
    // The connections accepted so far.
    size_t connections() const;
    // Queues the script for the next connection; a connection with no
    // script waiting is closed at once.
    void then(Script s);
    // Device-list requests get `reply` on any connection, however many come;
    // the scripts in line see only the other connections.
    void answerDeviceLists(Bytes reply);
    // A connection with no script in line runs this one (however many come).
    void always(Script s);

private:
    void run();
    void serve(usbip::Fd fd);

    usbip::Fd d_listener;
    mutable std::mutex d_mutex;
    std::deque<Script> d_scripts;
    Script d_always;
    std::optional<Bytes> d_listReply;
    std::list<std::pair<int, std::thread>> d_open;  // fd (-1 once closed), its thread
    size_t d_accepted = 0;
    std::thread d_thread;
};

// Reads n bytes within 5 s (a failed expectation otherwise).
Bytes receive(int fd, size_t n);
void send(int fd, const Bytes& b);

// A device record as a server lists it and answers an import.
Bytes deviceRecord(const std::string& busid, uint32_t devnum, uint16_t vendor, uint16_t product);
// The device list of one oscilloscope 0DA8:0001 on bus id 1-1 (devnum 2).
Bytes oneScopeList();
// RET_SUBMIT: seqnum, status, actual length, then the data.
Bytes retSubmit(uint32_t seqnum, int32_t status, const Bytes& data, uint32_t actual);
Bytes retSubmit(uint32_t seqnum, int32_t status, const Bytes& data);
// RET_UNLINK for seqnum, status 0 (what it cancelled had completed).
Bytes retUnlink(uint32_t seqnum);

// The descriptors the scripts answer the enumeration with: the model's
// device descriptor and its configuration (interface, bulk IN 0x82).
extern const Bytes SCOPE_DEVICE_DESCRIPTOR;
extern const Bytes SCOPE_CONFIGURATION;

// Scripts.
void listOneScope(int fd);
// Reads the import request and accepts it for bus id 1-1 (devid 0x00010002).
void acceptImport(int fd);
// Answers one CMD_SUBMIT of the enumeration: descriptors, SET_CONFIGURATION.
void answerEnumeration(int fd);
void importAndEnumerate(int fd);
// Takes what the client sends, answering nothing, until it goes.
void drain(int fd);

// One answer of the model, as the hostile script is about to send it.
struct Answer {
    enum How {
        whole,  // at once
        drip,   // one byte per `interval`
        never,  // neither this answer nor any later: the server goes silent
        hangUp, // the connection is closed instead
        twice,  // sent, then sent again
        later,  // held back, and sent after the next request's answer
    };
    uint32_t seqnum = 0;
    int32_t status = 0;
    uint32_t actual = 0;
    Bytes data;  // an IN transfer's bytes
    How how = whole;
    std::chrono::milliseconds interval{40};
};
// What the request was: its number on this connection (1 is the first
// after the import), endpoint, direction and setup bytes.
struct Request {
    size_t number;
    uint32_t ep;
    bool in;
    usb::UsbSetup setup;
    bool is(uint8_t request) const { return ep == 0 && setup[1] == request; }
};
using Spoil = std::function<void(const Request&, Answer&)>;

// After acceptImport: answers every request from `scope` until the client
// goes, letting `spoil` change each answer first.
void serveFromModel(int fd, sim::Scope& scope, const Spoil& spoil);

}  // namespace test
