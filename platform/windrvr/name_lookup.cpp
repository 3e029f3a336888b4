/*
 * Looks up each distinct server name on a detached thread of its own and waits for all of them
 * together until one deadline, then gives every server, in the order passed, either its name's
 * answer or a timeout reason. The Pending state is held by a shared_ptr that each thread also
 * holds, so a lookup that ends after the deadline still writes into live memory. The caller reads
 * only the entries marked done, under the mutex.
 */
#include "platform/windrvr/name_lookup.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/usbip/socket.h"

namespace windrvr {

Resolver systemResolver() {
    return [](const std::string& host, uint16_t port, std::string& reason) {
        return usbip::tcpAddresses(host, port, reason);
    };
}

namespace {

// What the lookups share with the threads, which may outlive the call.
struct Pending {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<NameLookup> answers;  // one per distinct name
    std::vector<bool> done;
    size_t left = 0;
};

}  // namespace

std::vector<NameLookup> lookUpAll(const std::vector<UsbipServer>& servers, std::chrono::milliseconds limit,
                                  const Resolver& resolver) {
    std::map<std::string, size_t> names;  // host -> its lookup
    std::vector<size_t> of;               // each server's lookup
    std::vector<const UsbipServer*> first;
    for (const UsbipServer& s : servers) {
        // try_emplace keeps the first index for a host: servers a:1, b:2, a:3 give names {a:0,
        // b:1}, first = [a:1, b:2] and of = [0, 1, 0], so host a is looked up once, with port 1.
        auto [at, added] = names.try_emplace(s.host, first.size());
        if (added) first.push_back(&s);
        of.push_back(at->second);
    }
    auto pending = std::make_shared<Pending>();
    pending->answers.resize(first.size());
    pending->done.resize(first.size());
    pending->left = first.size();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0; i < first.size(); ++i) {
        // The last lookup to finish wakes the waiter below; every finish takes the mutex, so a
        // late one cannot race the reading of the answers.
        auto finish = [pending, i](NameLookup answer) {
            std::lock_guard lock(pending->mutex);
            pending->answers[i] = std::move(answer);
            pending->done[i] = true;
            if (--pending->left == 0) pending->ended.notify_all();
        };
        try {
            // The resolver, host and port are captured by value, so the thread does not depend on
            // `servers` or `resolver` outliving this call.
            std::thread([resolver, host = first[i]->host, port = first[i]->port, finish] {
                NameLookup answer;
                answer.addresses = resolver(host, port, answer.reason);
                finish(std::move(answer));
            }).detach();
        } catch (const std::system_error& e) {
            // A thread that cannot be started still gets its answer at once, so `left` can still
            // reach zero before the deadline.
            finish({{}, std::string("its name could not be looked up (") + e.what() + ")"});
        }
    }
    std::unique_lock lock(pending->mutex);
    // This returns at the deadline or once every lookup is done, whichever comes first; the lock
    // stays held while the answers are copied.
    pending->ended.wait_until(lock, deadline, [&] { return pending->left == 0; });
    std::vector<NameLookup> answers;
    for (size_t i : of) {
        // limit.count() / 1000 gives whole seconds: NAME_LOOKUP_LIMIT passed as 3000 ms reads "3
        // s".
        if (pending->done[i])
            answers.push_back(pending->answers[i]);
        else
            answers.push_back({{}, "the name service did not answer within " +
                                       std::to_string(limit.count() / 1000) + " s"});
    }
    return answers;
}

}  // namespace windrvr
