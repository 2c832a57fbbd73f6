/*
 * Runs the stop callback on the first Stop only, and keeps under mu_ a count that WaitDrained
 * waits on until Closed brings it to zero.
 */
#include "internal/httpd/server.hpp"

namespace vandrel::httpd {

void Stopper::Stop() {
    std::function<void()> f;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        f = onStop_;
    }
    // Called with mu_ released, so the callback may itself use this object without deadlocking.
    if (f) f();
}

bool Stopper::Stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

bool Stopper::WaitDrained(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // False if the deadline passes with open_ still nonzero.
    return changed_.wait_until(lock, deadline, [&] { return open_ == 0; });
}

void Stopper::Opened() {
    std::lock_guard lock(mu_);
    ++open_;
}

void Stopper::Closed() {
    std::lock_guard lock(mu_);
    --open_;
    changed_.notify_all();
}

void Stopper::OnStop(std::function<void()> f) {
    std::lock_guard lock(mu_);
    onStop_ = std::move(f);
}

}  // namespace vandrel::httpd
