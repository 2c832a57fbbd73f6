#pragma once
// Runs work that can block (file-system calls, media-server calls) on a pool thread and
// resumes the calling coroutine on its own executor with the result:
//
//     auto r = co_await httpd::Blocking([&] { return store.Load(id); });
//
// The calling coroutine stays suspended while the work runs, so the work may refer to
// its locals. Blocking(pool, f) runs the work on a pool of the caller's own, so that
// waits of one kind (on the media server, say) cannot take the threads of another.
//
// Blocking(f) runs the work on the blocking lane of the calling I/O thread (a few
// threads of its own, see BlockingLane) while one of them is free, and on the shared
// pool otherwise: a short file call then costs a hand-over between two threads that
// nothing else contends for, and a slow disk still never holds an I/O thread.

#include <atomic>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/httpd/exchange.hpp"

namespace vandrel::httpd {

// The process-wide pool for blocking work, started on first use.
boost::asio::thread_pool& BlockingPool();

// The cores this process may run on (its CPU affinity), at least 1.
unsigned UsableCores();

// A small pool bound to the I/O thread that creates it: while it lives, Blocking(f)
// called on that thread runs its work there. Create it on the I/O thread itself,
// before running its io_context; it must outlive every coroutine of that thread.
class BlockingLane {
public:
    explicit BlockingLane(unsigned threads);
    ~BlockingLane();
    BlockingLane(const BlockingLane&) = delete;
    BlockingLane& operator=(const BlockingLane&) = delete;

    struct State {
        explicit State(unsigned n) : pool(n), threads(n) {}
        boost::asio::thread_pool pool;
        const unsigned threads;
        std::atomic<unsigned> busy{0};
    };

private:
    State state_;
    State* outer_;
};

namespace detail {
template <class R>
struct CompletionOf {
    using type = void(R);
};
template <>
struct CompletionOf<void> {
    using type = void();
};

// One worker of a lane, counted busy from TakeLaneWorker until the ticket goes.
class LaneTicket {
public:
    explicit LaneTicket(BlockingLane::State* lane) : lane_(lane) {}
    LaneTicket(LaneTicket&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)) {}
    LaneTicket& operator=(LaneTicket&&) = delete;
    ~LaneTicket() {
        if (lane_) lane_->busy.fetch_sub(1, std::memory_order_release);
    }

private:
    BlockingLane::State* lane_;
};

// The lane of the calling thread with a worker counted busy for the caller, or nullptr
// when the thread has no lane or all its workers are taken.
BlockingLane::State* TakeLaneWorker();
}  // namespace detail

template <class F>
auto Blocking(boost::asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F&>> {
    namespace net = boost::asio;
    using R = std::invoke_result_t<F&>;
    using Signature = typename detail::CompletionOf<R>::type;
    // The work travels inside the operation (not as a coroutine parameter), so its
    // lifetime does not depend on how the compiler keeps a co_await's temporaries.
    return net::async_initiate<const net::use_awaitable_t<>&, Signature>(
        [&pool](auto handler, F fn) {
            auto work = net::make_work_guard(handler);
            net::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
                const auto resume = net::get_associated_executor(handler);
                if constexpr (std::is_void_v<R>) {
                    fn();
                    net::dispatch(resume, std::move(handler));
                } else {
                    net::dispatch(resume, [handler = std::move(handler), r = fn()]() mutable {
                        std::move(handler)(std::move(r));
                    });
                }
            });
        },
        net::use_awaitable, std::move(f));
}

template <class F>
auto Blocking(F f) -> Task<std::invoke_result_t<F&>> {
    BlockingLane::State* lane = detail::TakeLaneWorker();
    if (!lane) return Blocking(BlockingPool(), std::move(f));
    // The worker counts as busy until the work is done with (or dropped unrun).
    return Blocking(lane->pool, [ticket = detail::LaneTicket(lane), f = std::move(f)]() mutable { return f(); });
}

}  // namespace vandrel::httpd
