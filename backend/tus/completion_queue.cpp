#include "tus/completion_queue.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/httpd/blocking.hpp"

namespace vandrel::tus {

namespace net = boost::asio;

struct CompletionQueue::Channel {
    // Capacity 0: a send completes only when a receiver takes the value.
    net::experimental::concurrent_channel<void(boost::system::error_code, UploadEvent)> ch{
        httpd::BlockingPool().get_executor(), 0};
};

CompletionQueue::CompletionQueue() : channel_(std::make_unique<Channel>()) {}
CompletionQueue::~CompletionQueue() = default;

httpd::Task<void> CompletionQueue::Offer(UploadEvent event) {
    co_await channel_->ch.async_send(boost::system::error_code{}, std::move(event),
                                     net::as_tuple(net::use_awaitable));
}

std::optional<UploadEvent> CompletionQueue::Take() {
    try {
        return channel_->ch.async_receive(net::use_future).get();
    } catch (const boost::system::system_error&) {
        return std::nullopt;  // closed
    }
}

void CompletionQueue::Close() { channel_->ch.close(); }

}  // namespace vandrel::tus
