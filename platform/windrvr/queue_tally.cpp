/*
 * Collects a control queue's fates, which a bus may learn in any order, and hands them to the
 * caller's `result` callback in request order, counting them into a QueueOutcome. A bus calls
 * maySend before each send, sent as it sends, settle once a request's fate is known, and refuse
 * when it gives up on a request without sending it. The default Bus::controlQueue below sends one
 * request at a time, so its results already come in order.
 */
#include "platform/windrvr/queue_tally.h"

#include <algorithm>

#include "platform/windrvr/bus.h"

namespace windrvr {

QueueTally::QueueTally(std::span<const ControlRequest> requests, const QueueCallbacks& callbacks)
    : d_requests(requests), d_callbacks(callbacks) {}

// Once a settled request has failed, or `stop` has said so, nothing more is sent, and `stop` is
// not asked again.
bool QueueTally::maySend() {
    if (d_failed || d_outcome.stopped) return false;
    if (d_callbacks.stop && d_callbacks.stop()) {
        d_outcome.stopped = true;
        return false;
    }
    return true;
}

void QueueTally::settle(size_t index, const ControlResult& result) {
    // d_failed is set as soon as any fate is known to be a failure, even while earlier requests
    // are still outstanding, so sending ends at once.
    if (!result.succeeded(d_requests[index].data.size())) d_failed = true;
    // A result ahead of its turn waits: with none delivered, results for 2 and then 1 are held,
    // and when 0 settles, 0, 1 and 2 are delivered in turn.
    if (index != d_delivered) {
        d_waiting.emplace(index, result);
        return;
    }
    deliver(index, result);
    for (auto next = d_waiting.begin(); next != d_waiting.end() && next->first == d_delivered;
         next = d_waiting.erase(next))
        deliver(next->first, next->second);
    // A refused request becomes the outcome's failure only once every request before it has been
    // delivered and none of them failed.
    if (d_refused && *d_refused == d_delivered && !d_outcome.failure) {
        ControlResult unsent;
        unsent.status = d_refusal;
        d_outcome.failure = unsent;
    }
}

void QueueTally::refuse(size_t index, usb::UsbStatus status) {
    d_failed = true;
    d_refused = index;
    d_refusal = status;
    // If earlier requests are still undelivered, settle records the refusal once they are.
    if (index == d_delivered && !d_outcome.failure) {
        ControlResult unsent;
        unsent.status = status;
        d_outcome.failure = unsent;
    }
}

void QueueTally::deliver(size_t index, const ControlResult& result) {
    ++d_delivered;
    if (d_callbacks.result) d_callbacks.result(index, result);
    const size_t count = d_requests[index].data.size();
    // The first result that does not succeed becomes `failure` and ends `done`; each later result
    // is counted in exactly one of the four after-counts.
    if (!d_outcome.failure) {
        if (result.succeeded(count))
            ++d_outcome.done;
        else
            d_outcome.failure = result;
    } else if (result.acknowledged(count)) {
        ++d_outcome.acknowledgedAfter;
    } else if (result.fate == ControlResult::answered) {
        ++d_outcome.refusedAfter;
    } else if (result.fate == ControlResult::unlinked) {
        ++d_outcome.unlinkedAfter;
    } else {
        ++d_outcome.unknownAfter;
    }
}

// One at a time: each request is sent once the last one has its answer.
QueueOutcome Bus::controlQueue(uint32_t id, std::span<const ControlRequest> requests,
                               const QueueCallbacks& callbacks) {
    using Clock = std::chrono::steady_clock;
    QueueTally tally(requests, callbacks);
    for (size_t i = 0; i < requests.size() && tally.maySend(); ++i) {
        const ControlRequest& request = requests[i];
        if (!request.sendable()) {
            tally.refuse(i, UsbStatus::invalid);
            // The unsendable request is refused, and it and all requests after it stay unsent.
            break;
        }
        tally.sent();
        const auto start = Clock::now();
        size_t moved = 0;
        // packet() sends the setup with wLength set to the data's size.
        const UsbStatus status = control(id, request.packet(), request.data, request.timeoutMs, moved);
        ControlResult result;
        // A transfer given up on, or cut by the device leaving, may or may
        // not have been carried out.
        result.fate = status == UsbStatus::timeout || status == UsbStatus::gone
                          ? ControlResult::unknown
                          : ControlResult::answered;
        result.status = status;
        // Only a timeout marks the request late; a timeout or a vanished device leaves its fate
        // unknown.
        result.late = status == UsbStatus::timeout;
        // moved is capped at the room given: a bus reporting 70 bytes into 64 counts as 64.
        result.moved = static_cast<uint32_t>(std::min(moved, request.data.size()));
        result.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        tally.settle(i, result);
    }
    return tally.outcome();
}

}  // namespace windrvr
