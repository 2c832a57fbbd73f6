#include "tus/locker.hpp"

#include <functional>
#include <utility>

#include "tus/errors.hpp"

namespace vandrel::tus {

LockGuard::LockGuard(LockGuard&& other) noexcept
    : locker_(std::exchange(other.locker_, nullptr)), id_(std::move(other.id_)) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
    if (this != &other) {
        Unlock();
        locker_ = std::exchange(other.locker_, nullptr);
        id_ = std::move(other.id_);
    }
    return *this;
}

LockGuard::~LockGuard() { Unlock(); }

void LockGuard::Unlock() {
    if (locker_ != nullptr) std::exchange(locker_, nullptr)->Unlock(id_);
}

Locker::Stripe& Locker::StripeOf(std::string_view id) {
    return stripes_[std::hash<std::string_view>{}(id) % stripes_.size()];
}

Result<void> Locker::Lock(std::string_view id) {
    Stripe& stripe = StripeOf(id);
    std::lock_guard<std::mutex> hold(stripe.mu);
    if (!stripe.held.emplace(id).second) return MakeError(std::string(ErrorText(ErrorCode::Locked)));
    return {};
}

void Locker::Unlock(std::string_view id) {
    Stripe& stripe = StripeOf(id);
    const std::string key(id);
    {
        std::lock_guard<std::mutex> hold(stripe.mu);
        stripe.held.erase(key);
    }
    stripe.freed.notify_all();
}

Result<LockGuard> Locker::Acquire(std::string_view id) {
    Result<void> r = Lock(id);
    if (!r) return r.error();
    return LockGuard(this, std::string(id));
}

}  // namespace vandrel::tus

namespace vandrel::tus {

Result<LockGuard> Locker::AcquireWithin(std::string_view id, std::chrono::milliseconds wait) {
    Stripe& stripe = StripeOf(id);
    std::unique_lock<std::mutex> hold(stripe.mu);
    const std::string key(id);
    if (!stripe.freed.wait_for(hold, wait, [&] { return !stripe.held.contains(key); }))
        return MakeError(std::string(ErrorText(ErrorCode::Locked)));
    stripe.held.insert(key);
    return LockGuard(this, key);
}

}  // namespace vandrel::tus
