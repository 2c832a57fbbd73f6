#include "internal/httpd/watchdog.hpp"

#include <algorithm>
#include <cstddef>

#include <boost/asio/post.hpp>

namespace vandrel::httpd {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Before closing a connection whose request was not read to its end, what the peer still
// sends is read and dropped for a while, so that the answer reaches it instead of a reset.
constexpr std::size_t kLingerLimit = 4 << 20;

}  // namespace

std::function<void()> Watchdog::Releaser(std::chrono::milliseconds grace) const {
    std::weak_ptr<State> weak = s_;
    const auto executor = s_->timer.get_executor();
    const std::uint64_t generation = s_->generation;
    return [weak, executor, generation, grace] {
        net::post(executor, [weak, generation, grace] {
            const std::shared_ptr<State> s = weak.lock();
            if (!s || s->sock == nullptr || s->generation != generation) return;
            s->released = true;
            s->grace = grace;
            if (!s->armed || !s->reading) return;
            // A wait that has seen no byte for the grace already ends now.
            const Clock::time_point by = std::max(Clock::now(), s->started + grace);
            if (by < s->deadline) {
                s->deadline = by;
                s->cut = true;
                Wait(s);
            }
        });
    };
}

void Watchdog::Start(const std::shared_ptr<State>& s, std::chrono::milliseconds limit, bool reading) {
    s->expired = false;
    s->reading = reading;
    s->cut = false;
    if (reading && s->released && (limit.count() <= 0 || s->grace < limit)) {
        limit = s->grace;
        s->cut = true;
    }
    s->armed = limit.count() > 0;
    if (!s->armed) return;
    s->started = Clock::now();
    s->deadline = s->started + limit;
    if (!s->waiting || s->timer.expiry() > s->deadline) Wait(s);
}

void Watchdog::Wait(const std::shared_ptr<State>& s) {
    s->waiting = true;
    s->timer.expires_at(s->deadline);
    s->timer.async_wait([s](const boost::system::error_code& ec) {
        if (ec == net::error::operation_aborted) return;  // moved or stopped
        s->waiting = false;
        if (s->sock == nullptr || !s->armed) return;
        if (Clock::now() < s->deadline) return Wait(s);
        s->expired = true;
        boost::system::error_code ignored;
        s->sock->cancel(ignored);
    });
}

Task<void> Linger(tcp::socket& sock, Watchdog& watch) {
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    std::unique_ptr<char[]> scratch(new char[16 * 1024]);
    std::size_t dropped = 0;
    watch.Arm(kLingerTime);
    while (dropped < kLingerLimit) {
        auto [ec, n] = co_await sock.async_read_some(net::buffer(scratch.get(), 16 * 1024), kAwait);
        if (ec || watch.Expired()) break;
        dropped += n;
    }
    watch.Disarm();
}

}  // namespace vandrel::httpd
