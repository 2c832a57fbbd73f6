#include "tus/locker.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tus/errors.hpp"

namespace vandrel::tus {

namespace net = boost::asio;

// One request waiting for an ID. Its timer runs on the request's own executor; the one
// who hands the ID over sets granted (under the stripe's mutex) and ends the wait by
// cancelling the timer there.
struct Locker::Waiter {
    Waiter(const net::any_io_executor& ex, bool ask) : timer(ex), mayAsk(ask) {}
    net::steady_timer timer;
    const bool mayAsk;  // whether the holder may be asked to let go for it
    bool granted = false;
};

namespace {

// Another request holds the upload; it gives it back within moments, as a rule.
Error LockedError() { return UnavailableError(std::string(ErrorText(ErrorCode::Locked))); }

}  // namespace

LockGuard::LockGuard(LockGuard&& other) noexcept
    : locker_(std::exchange(other.locker_, nullptr)), id_(std::move(other.id_)) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
    if (this != &other) {
        // The ID held so far goes back first, or overwriting it would leave it locked for good.
        Unlock();
        locker_ = std::exchange(other.locker_, nullptr);
        id_ = std::move(other.id_);
    }
    return *this;
}

LockGuard::~LockGuard() { Unlock(); }

void LockGuard::Unlock() {
    // The pointer is cleared as it is used, so a second call does nothing.
    if (locker_ != nullptr) std::exchange(locker_, nullptr)->Unlock(id_);
}

void LockGuard::OnReleaseRequest(std::function<void()> release) {
    if (locker_ != nullptr) locker_->SetRelease(id_, std::move(release));
}

Locker::Locker() = default;
Locker::~Locker() = default;

Locker::Stripe& Locker::StripeOf(std::string_view id) {
    return stripes_[std::hash<std::string_view>{}(id) % stripes_.size()];
}

Result<void> Locker::Lock(std::string_view id) {
    Stripe& stripe = StripeOf(id);
    std::lock_guard<std::mutex> hold(stripe.mu);
    if (!stripe.held.try_emplace(std::string(id)).second) return LockedError();
    return {};
}

void Locker::Unlock(std::string_view id) {
    Stripe& stripe = StripeOf(id);
    const std::string key(id);
    std::lock_guard<std::mutex> hold(stripe.mu);
    const auto it = stripe.held.find(key);
    if (it == stripe.held.end()) return;
    auto& waiters = it->second.waiters;
    if (waiters.empty()) {
        stripe.held.erase(it);
        return;
    }
    // Handed over: the ID stays held, now by the first waiter, who has said nothing yet
    // about letting go.
    std::shared_ptr<Waiter> next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    it->second.release = nullptr;
    net::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

Result<LockGuard> Locker::Acquire(std::string_view id) {
    Result<void> r = Lock(id);
    if (!r) return r.error();
    return LockGuard(this, std::string(id));
}

void Locker::SetRelease(const std::string& id, std::function<void()> release) {
    Stripe& stripe = StripeOf(id);
    bool askNow = false;
    {
        std::lock_guard<std::mutex> hold(stripe.mu);
        const auto it = stripe.held.find(id);
        if (it == stripe.held.end()) return;
        it->second.release = release;
        const auto& waiters = it->second.waiters;
        askNow = release && std::any_of(waiters.begin(), waiters.end(), [](const auto& w) { return w->mayAsk; });
    }
    if (askNow) release();
}

httpd::Task<Result<LockGuard>> Locker::AcquireWithin(std::string id, std::chrono::milliseconds wait, bool askRelease) {
    Stripe& stripe = StripeOf(id);
    const net::any_io_executor executor = co_await net::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    std::function<void()> release;
    {
        std::lock_guard<std::mutex> hold(stripe.mu);
        const auto [it, fresh] = stripe.held.try_emplace(id);
        if (fresh) co_return LockGuard(this, id);
        if (wait.count() <= 0) co_return LockedError();
        waiter = std::make_shared<Waiter>(executor, askRelease);
        // Set before the hand-over can cancel it: a cancel that comes first would be lost.
        waiter->timer.expires_after(wait);
        it->second.waiters.push_back(waiter);
        if (askRelease) release = it->second.release;
    }
    // Outside the mutex: the holder's call may take locks of its own.
    if (release) release();
    // Ends when the wait is over or, cancelled, when the ID has been handed over; the
    // hand-over's cancel is posted to this thread, so it cannot come before the wait.
    (void)co_await waiter->timer.async_wait(net::as_tuple(net::use_awaitable));
    std::lock_guard<std::mutex> hold(stripe.mu);
    if (waiter->granted) co_return LockGuard(this, id);
    if (const auto it = stripe.held.find(id); it != stripe.held.end()) {
        auto& waiters = it->second.waiters;
        waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
    }
    co_return LockedError();
}

}  // namespace vandrel::tus
