#pragma once
// Runs work that can block (file-system calls, media-server calls) on the blocking pool
// and resumes the calling coroutine on its own executor with the result:
//
//     auto r = co_await httpd::Blocking([&] { return store.Load(id); });
//
// The calling coroutine stays suspended while the work runs, so the work may refer to
// its locals. Blocking(pool, f) runs the work on a pool of the caller's own, so that
// waits of one kind (on the media server, say) cannot take the threads of another.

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

namespace detail {
template <class R>
struct CompletionOf {
    using type = void(R);
};
template <>
struct CompletionOf<void> {
    using type = void();
};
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
    return Blocking(BlockingPool(), std::move(f));
}

}  // namespace vandrel::httpd
