// A sequence of control transfers handed to the driver in one call, so that
// a bus that can (USB/IP) keeps several in flight instead of waiting out a
// network round trip for each. The driver takes it as one request
// (abi.h: IOCTL_WD_USB_QUEUE), which names these objects of the caller's
// process by their addresses; the driver connection sends it for the
// device class's queued EEPROM requests, which the command line uses. The
// window keeps the transfer record, one request at a time.
//
// Contract, for every bus and for the driver:
// - The requests are sent in order, each as a transfer record would send
//   it: the setup packet as the caller gives it (the vendor request layer's
//   own packets), but with wLength the count, data.size(); the direction is
//   bmRequestType bit 7. An OUT request's data is only read; an IN
//   request's answer is written into its data, at most data.size() bytes,
//   and nowhere else.
// - A request succeeds when its answer came within its own limit
//   (`timeoutMs` from when it was sent; 0 means no limit) with status ok
//   and all data.size() bytes moved. A short read is a failed read.
// - At most `depth` requests are in flight at a time (the bus's setting; a
//   bus that cannot keep several sends one after the other's answer).
//   `stop` is asked before each send; once it says so, nothing more is
//   sent, and the requests in flight are waited for.
// - Once a request has failed (its answer, or its limit passing), no
//   further request is sent. Those sent after it and still in flight are
//   cancelled where the bus can (USB/IP's unlink); every request in flight
//   is waited for, within its limit and a small margin, and is then
//   answered, cancelled, or of unknown fate (the connection was lost, or
//   nothing came).
// - `result` is called once for every request sent, in request order, as
//   soon as its fate and those of all before it are known; the call
//   returns once every request sent has its fate, or the bus has given up
//   on the ones left (unknown).
// - Nothing is retried. For writes: the device holds exactly the requests
//   that were acknowledged, plus perhaps the ones of unknown fate.
// - The callbacks run on the caller's thread, inside the call: they must
//   not call into the driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/usb/usb.h"

namespace windrvr {

struct ControlRequest {
    usb::UsbSetup setup;      // wLength is taken from data.size()
    std::span<uint8_t> data;  // OUT: the bytes sent; IN: room for the answer
    uint32_t timeoutMs = 0;   // from when it is sent; 0: no limit

    bool in() const { return usb::setupIn(setup); }
    // Whether a setup packet can announce the count; one that cannot is
    // not sent (UsbStatus::invalid).
    bool sendable() const { return data.size() <= 0xFFFF; }
    // The packet as sent: the host controller announces what is sent.
    usb::UsbSetup packet() const {
        usb::UsbSetup s = setup;
        usb::setSetupLength(s, static_cast<uint16_t>(data.size()));
        return s;
    }
};

struct ControlResult {
    enum Fate {
        unsent,    // never sent: the bus gave up before it (`status` says why)
        answered,  // the device answered: `status` and `moved` are its answer
        unlinked,  // cancelled before the device took it
        unknown,   // sent, but no answer came or will come: taken or not
    };
    Fate fate = unsent;
    usb::UsbStatus status = usb::UsbStatus::io;  // answered: the device's; otherwise why
    uint32_t moved = 0;  // bytes moved, as answered
    bool late = false;   // its limit passed before its answer (then it failed)
    std::chrono::microseconds took{0};  // from its send until its fate was known

    // Whether the device took it as asked: the request's one measure of success.
    bool acknowledged(size_t count) const {
        return fate == answered && status == usb::UsbStatus::ok && moved == count;
    }
    bool succeeded(size_t count) const { return acknowledged(count) && !late; }
};

struct QueueCallbacks {
    // Asked before each send: true stops the sending (Ctrl-C).
    std::function<bool()> stop;
    // Each request's fate, in request order (progress, the read data's use).
    std::function<void(size_t index, const ControlResult&)> result;
};

struct QueueOutcome {
    // Requests [0, done) succeeded; when `failure` is set, requests[done]
    // is the first that did not, and this is what became of it.
    size_t done = 0;
    std::optional<ControlResult> failure;
    size_t sent = 0;       // requests [0, sent) were sent; the rest were not
    bool stopped = false;  // `stop` ended the sending before the last request
    // The requests sent after the failed one: how many the device took
    // (acknowledged, also after their limit), answered with a failure of
    // their own, were cancelled before the device took them, or have an
    // unknown fate. They add up to sent - done - 1.
    size_t acknowledgedAfter = 0;
    size_t refusedAfter = 0;
    size_t unlinkedAfter = 0;
    size_t unknownAfter = 0;

    bool complete(size_t count) const { return done == count; }

    // A queue of `count` requests of which none could be sent: the first
    // failed, unsent (UsbStatus::io).
    static QueueOutcome noneSent(size_t count) {
        QueueOutcome o;
        if (count > 0) o.failure = ControlResult{};
        return o;
    }
};

}  // namespace windrvr
