#pragma once
// The lock table: the in-memory set of upload IDs that a request is working on.
//
// Taking an ID can wait, a bounded time, for its holder to give it back: the waiters of
// an ID are served in the order they came, each handed the ID as the one before gives it
// back, so no one is passed over and a request that keeps coming back cannot starve
// another. A holder may say how it can be asked to let go (a request waiting for body
// bytes that do not come); a waiter that may ask does so as it starts waiting, as tusd's
// lock-release requests do. Taking an ID without waiting fails at once when it is held.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/httpd/exchange.hpp"
#include "internal/result/result.hpp"

namespace vandrel::tus {

class Locker;

// Holds one ID of a Locker and gives it back when destroyed. Movable, not copyable.
class LockGuard {
public:
    LockGuard() = default;
    LockGuard(LockGuard&& other) noexcept;
    LockGuard& operator=(LockGuard&& other) noexcept;
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard();

    bool owns() const { return locker_ != nullptr; }
    const std::string& id() const { return id_; }

    // Gives the ID back before the guard goes away.
    void Unlock();

    // How the holder can be asked to let go, until replaced (empty: it cannot). The call
    // comes from the asking request's thread, outside the table's locks, and may come
    // after the holder has moved on: it must only hand the request to the holder's own
    // thread (post to its executor) and do nothing once the holder is gone. Called at
    // once when a waiter that may ask is waiting already.
    void OnReleaseRequest(std::function<void()> release);

private:
    friend class Locker;
    LockGuard(Locker* locker, std::string id) : locker_(locker), id_(std::move(id)) {}

    Locker* locker_ = nullptr;
    std::string id_;
};

class Locker {
public:
    Locker();
    ~Locker();
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

    // Fails with "file currently locked" when id is held already.
    Result<void> Lock(std::string_view id);
    void Unlock(std::string_view id);

    // Lock, with the unlock left to the returned guard.
    Result<LockGuard> Acquire(std::string_view id);

    // Takes id, waiting up to wait for it while it is held; with askRelease, the holder
    // is asked to let go as the wait starts. Fails with "file currently locked" when the
    // wait ends first. The calling coroutine's executor must run on one thread, as each
    // of the server's I/O threads does.
    httpd::Task<Result<LockGuard>> AcquireWithin(std::string id, std::chrono::milliseconds wait, bool askRelease);

private:
    friend class LockGuard;
    struct Waiter;
    struct Holder {
        std::function<void()> release;
        std::deque<std::shared_ptr<Waiter>> waiters;  // in the order they came
    };
    // The IDs are spread over stripes, each with its own mutex, so that requests for
    // different uploads on different threads seldom wait for each other.
    struct Stripe {
        std::mutex mu;  // held only while held is looked at and changed
        std::unordered_map<std::string, Holder> held;
    };
    Stripe& StripeOf(std::string_view id);
    void SetRelease(const std::string& id, std::function<void()> release);

    std::array<Stripe, 64> stripes_;
};

}  // namespace vandrel::tus
