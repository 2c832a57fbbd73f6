#pragma once
// The lane for calls to the media server that a request waits for (login, logout). They run on a pool of
// their own, so a slow or silent media server holds only these threads and never the ones
// that file operations need; and the calls waiting for the lane are bounded, so a crowd
// of logins against a slow media server is refused instead of queueing without end.
//
//     auto r = co_await MediaServerLane().Run([&] { return app.jf.AuthenticateByName(u, p, id); });
//     if (!r) ...  // the lane is full: f did not run

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <type_traits>

#include <boost/asio/thread_pool.hpp>

#include "internal/httpd/blocking.hpp"
#include "main/app.hpp"

namespace vandrel::app {

class MediaLane {
public:
    using Clock = std::chrono::steady_clock;

    MediaLane(unsigned threads, std::size_t maxPending, std::chrono::milliseconds maxWait)
        : pool_(threads), maxPending_(maxPending), maxWait_(maxWait) {}

    // Runs f on the lane and gives its result. Gives nullopt without running f when
    // maxPending calls are already waiting or running, or when f has waited maxWait for
    // a thread.
    template <class F>
    auto Run(F f) -> httpd::Task<std::optional<std::invoke_result_t<F&>>> {
        using R = std::invoke_result_t<F&>;
        if (pending_.fetch_add(1) >= maxPending_) {
            pending_.fetch_sub(1);
            co_return std::nullopt;
        }
        const auto queued = Clock::now();
        std::optional<R> r = co_await httpd::Blocking(pool_, [&]() -> std::optional<R> {
            if (Clock::now() - queued > maxWait_) return std::nullopt;
            return f();
        });
        pending_.fetch_sub(1);
        co_return r;
    }

    // The calls waiting or running now.
    std::size_t Pending() const { return pending_.load(); }

private:
    boost::asio::thread_pool pool_;
    std::size_t maxPending_;
    std::chrono::milliseconds maxWait_;
    std::atomic<std::size_t> pending_{0};
};

// The process's lane, started on first use: 64 threads (each mostly waits on a socket),
// at most 512 calls pending, a call that waited 10 s for a thread is dropped.
MediaLane& MediaServerLane();

}  // namespace vandrel::app
