#pragma once
// The lock table: the in-memory set of upload IDs that a request is working on. Taking
// a held ID fails at once, or after a bounded wait.

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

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

private:
    friend class Locker;
    LockGuard(Locker* locker, std::string id) : locker_(locker), id_(std::move(id)) {}

    Locker* locker_ = nullptr;
    std::string id_;
};

class Locker {
public:
    // Fails with "file currently locked" when id is held already.
    Result<void> Lock(std::string_view id);
    void Unlock(std::string_view id);

    // Lock, with the unlock left to the returned guard.
    Result<LockGuard> Acquire(std::string_view id);

    // Acquire, waiting up to wait for a holder to give the ID back. Blocks.
    Result<LockGuard> AcquireWithin(std::string_view id, std::chrono::milliseconds wait);

private:
    // The IDs are spread over stripes, each with its own mutex, so that requests for
    // different uploads on different threads seldom wait for each other.
    struct Stripe {
        std::mutex mu;  // held only while held is tested and changed
        std::condition_variable freed;
        std::unordered_set<std::string> held;
    };
    Stripe& StripeOf(std::string_view id);

    std::array<Stripe, 64> stripes_;
};

}  // namespace vandrel::tus
