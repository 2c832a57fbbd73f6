/*
 * Hands changed paths to detached threads that pass them on through the send callback. AddAll
 * queues paths under the mutex, Run lifts a batch out with TakeBatch and calls send with the mutex
 * released, and Close refuses new paths, waits up to a deadline for the queue and the running
 * calls, then drops the rest. The queue, the in-flight count and the closed flag change only under
 * mu, and one condition variable wakes both the workers and Close.
 */
#include "filing/rescans.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/metrics/counter.hpp"

namespace vandrel::filing {

namespace {

metrics::Gauge waiting("vandrel_rescans_waiting",
                       "Changed paths waiting to be announced to the media server, or in a call under way.");

}  // namespace

struct Rescans::State {
    struct Item {
        std::string token;
        Change change;
    };

    State(Send s, Limits l, Dropped d) : send(std::move(s)), limits(l), dropped(std::move(d)) {}

    void Drop(std::size_t n) const {
        if (n > 0 && dropped) dropped(n);
    }

    // The next call: the oldest path with a token, every other path waiting for that
    // token, and paths without one, up to a batch. False when nothing can go.
    bool TakeBatch(std::string& token, std::vector<Change>& paths) {
        auto first = pending.begin();
        while (first != pending.end() && first->token.empty()) ++first;
        if (first == pending.end()) return false;
        token = first->token;
        // Copied, because the loop below moves the change that first points at out of the queue.
        const std::string client = first->change.client;
        std::deque<Item> rest;
        for (Item& item : pending) {
            const bool rides = item.token.empty() || (item.token == token && item.change.client == client);
            // What does not fit keeps its order. With maxBatch 2 and a queue of two tokenless
            // paths followed by one of token t, the call goes out under t with the two tokenless
            // paths, and t's own path waits for the next call.
            if (paths.size() < limits.maxBatch && rides) paths.push_back(std::move(item.change));
            else rest.push_back(std::move(item));
        }
        pending = std::move(rest);
        return true;
    }

    void Run() {
        std::unique_lock lock(mu);
        for (;;) {
            std::string token;
            std::vector<Change> paths;
            // The predicate does the taking itself, so a true result normally means paths is
            // already filled. Once closed is set it stops before TakeBatch, which is why the next
            // line tries again: workers go on draining the queue after Close until nothing with a
            // token remains.
            changed.wait(lock, [&] { return closed || TakeBatch(token, paths); });
            if (paths.empty() && !TakeBatch(token, paths)) {
                // Closed, and nothing with a token is left to send.
                return;
            }
            // Raised under the same lock that took the batch, so Close never finds paths that are
            // neither pending nor in flight.
            ++inFlight;
            lock.unlock();
            send(token, paths);
            waiting.Add(-static_cast<std::int64_t>(paths.size()));
            lock.lock();
            --inFlight;
            // Close waits on this variable too, and notify_one could wake another worker instead
            // of it.
            changed.notify_all();
        }
    }

    const Send send;
    const Limits limits;
    const Dropped dropped;
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Item> pending;
    std::size_t inFlight = 0;
    bool closed = false;
};

Rescans::Rescans(Send send, Limits limits, Dropped dropped)
    : state_(std::make_shared<State>(std::move(send), limits, std::move(dropped))) {
    // Each thread holds its own reference to the state, so the state lives until the last Run
    // returns. A limit of 0 still starts one thread.
    for (unsigned i = 0; i < std::max(1u, limits.threads); ++i) std::thread([s = state_] { s->Run(); }).detach();
}

Rescans::~Rescans() { Close(std::chrono::steady_clock::now()); }

void Rescans::Add(std::string token, Change change) { AddAll(std::move(token), {std::move(change)}); }

void Rescans::AddAll(std::string token, std::vector<Change> changes) {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(state_->mu);
        for (Change& c : changes) {
            // Checked per path, so a list can be queued in part: with room for 2, a list of 5
            // queues the first 2 and drops 3.
            if (state_->closed || state_->pending.size() >= state_->limits.maxPending) {
                ++dropped;
                continue;
            }
            state_->pending.push_back({token, std::move(c)});
            waiting.Add(1);
        }
        state_->changed.notify_one();
    }
    // Called after the lock is released, so the callback may itself call Pending or Add without
    // deadlocking.
    state_->Drop(dropped);
}

void Rescans::Close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    state_->changed.notify_all();
    // Sent, or nothing left that a call could carry.
    const auto done = [&] {
        // Tokenless paths do not hold Close up, since TakeBatch needs one path with a token to
        // start a call. An empty queue passes as well.
        const bool carried = std::all_of(state_->pending.begin(), state_->pending.end(),
                                         [](const State::Item& i) { return i.token.empty(); });
        return carried && state_->inFlight == 0;
    };
    state_->changed.wait_until(lock, deadline, done);
    const std::size_t left = state_->pending.size();
    // Workers that come back from a call after this find nothing to take and return. A second
    // Close finds nothing left and reports no drops.
    state_->pending.clear();
    waiting.Add(-static_cast<std::int64_t>(left));
    lock.unlock();
    state_->Drop(left);
}

std::size_t Rescans::Pending() const {
    std::lock_guard lock(state_->mu);
    return state_->pending.size();
}

}  // namespace vandrel::filing
