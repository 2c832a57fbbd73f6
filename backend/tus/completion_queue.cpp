/*
 * Hands events from coroutines to one blocking consumer thread. Offer queues the event together
 * with a task that resumes the caller; Take removes the oldest entry, runs its task and returns
 * the event. mu_ guards both offers_ and closed_.
 */
#include "tus/completion_queue.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vandrel::tus {

namespace net = boost::asio;

httpd::Task<void> CompletionQueue::Offer(UploadEvent event) {
    // The event travels inside the operation, so it outlives the caller's temporaries;
    // the caller stays suspended, holding no thread, until Take hands it over.
    return net::async_initiate<const net::use_awaitable_t<>&, void()>(
        [this](auto handler, UploadEvent ev) {
            // Keeps the executor from running out of work while the coroutine is suspended with
            // nothing else pending.
            auto work = net::make_work_guard(handler);
            std::packaged_task<void()> resume([handler = std::move(handler), work = std::move(work)]() mutable {
                const auto ex = net::get_associated_executor(handler);
                // Take runs this on the consumer's thread; dispatch brings the coroutine back to
                // its own executor.
                net::dispatch(ex, std::move(handler));
            });
            {
                std::lock_guard lock(mu_);
                offers_.push_back(Waiting{std::move(ev), std::move(resume)});
            }
            ready_.notify_one();
        },
        net::use_awaitable, std::move(event));
}

std::optional<UploadEvent> CompletionQueue::Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !offers_.empty(); });
    // Offers still waiting at Close are handed out first; only an empty queue ends the consumer.
    if (offers_.empty()) return std::nullopt;
    Waiting offer = std::move(offers_.front());
    offers_.pop_front();
    // Released before resuming, so a coroutine that offers again at once does not find mu_ held.
    lock.unlock();
    offer.resume();
    return std::move(offer.event);
}

void CompletionQueue::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    ready_.notify_all();
}

}  // namespace vandrel::tus
