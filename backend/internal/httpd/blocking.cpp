#include "internal/httpd/blocking.hpp"

#include <sched.h>

#include <algorithm>

namespace vandrel::httpd {

namespace {
thread_local BlockingLane::State* currentLane = nullptr;
}  // namespace

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

boost::asio::thread_pool& BlockingPool() {
    // Sized for waits on the media server (up to its time limit) beside file work, so a
    // few slow logins never hold up file operations.
    static boost::asio::thread_pool pool(std::max(32u, 4 * UsableCores()));
    return pool;
}

BlockingLane::BlockingLane(unsigned threads) : state_(std::max(1u, threads)), outer_(currentLane) {
    currentLane = &state_;
}

BlockingLane::~BlockingLane() {
    currentLane = outer_;
    state_.pool.join();
}

namespace detail {

BlockingLane::State* TakeLaneWorker() {
    BlockingLane::State* lane = currentLane;
    if (!lane) return nullptr;
    if (lane->busy.fetch_add(1, std::memory_order_acquire) >= lane->threads) {
        lane->busy.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    return lane;
}

}  // namespace detail

}  // namespace vandrel::httpd
