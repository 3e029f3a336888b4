// What every bus's queue shares (control_queue.h holds the contract): the
// requests' fates, taken in any order, handed on in request order and
// counted.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>

#include "platform/windrvr/control_queue.h"

namespace windrvr {

// Takes each sent request's fate, in any order, hands them to `result` in
// request order and counts them: one tally for every bus.
class QueueTally {
public:
    QueueTally(std::span<const ControlRequest> requests, const QueueCallbacks& callbacks);

    // Whether to send requests[next] now, asking `stop` first.
    bool maySend();
    void sent() { ++d_outcome.sent; }
    // The fate of request `index` (sent) is known.
    void settle(size_t index, const ControlResult& result);
    // Request `index` was not sent, for `status` (the bus gave up first).
    void refuse(size_t index, usb::UsbStatus status);
    // A settled request has failed: nothing more may be sent.
    bool failed() const { return d_failed; }
    const QueueOutcome& outcome() const { return d_outcome; }

private:
    void deliver(size_t index, const ControlResult& result);

    std::span<const ControlRequest> d_requests;
    const QueueCallbacks& d_callbacks;
    QueueOutcome d_outcome;
    bool d_failed = false;
    size_t d_delivered = 0;                       // results handed on so far
    std::map<size_t, ControlResult> d_waiting;    // settled ahead of their turn
    std::optional<size_t> d_refused;              // the request not sent, once one failed so
    usb::UsbStatus d_refusal = usb::UsbStatus::io;  // why
};

}  // namespace windrvr
