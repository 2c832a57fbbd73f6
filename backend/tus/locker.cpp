#include "tus/locker.hpp"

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

Result<void> Locker::Lock(std::string_view id) {
    std::lock_guard<std::mutex> hold(mu_);
    if (!held_.emplace(id).second) return MakeError(std::string(ErrorText(ErrorCode::Locked)));
    return {};
}

void Locker::Unlock(std::string_view id) {
    std::lock_guard<std::mutex> hold(mu_);
    held_.erase(std::string(id));
}

Result<LockGuard> Locker::Acquire(std::string_view id) {
    Result<void> r = Lock(id);
    if (!r) return r.error();
    return LockGuard(this, std::string(id));
}

}  // namespace vandrel::tus
