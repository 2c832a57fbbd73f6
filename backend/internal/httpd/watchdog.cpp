#include "internal/httpd/watchdog.hpp"

#include <algorithm>
#include <cstddef>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/post.hpp>

namespace vandrel::httpd {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Before closing a connection whose request was not read to its end, what the peer still
// sends is read and dropped for a while, so that the answer reaches it instead of a reset.
constexpr std::size_t kLingerLimit = 4 << 20;

// A small send not looked at when armed is looked at, at its deadline, again this much
// later (or after its limit, if shorter): whether the peer took any of what the kernel
// held meanwhile tells whether it still reads. A peer's window opens by whole segments,
// so a slow reader on a link of large segments may look still for this long.
constexpr std::chrono::milliseconds kSendLook{1000};

}  // namespace

int Watchdog::Unsent(tcp::socket& sock) {
    int n = 0;
    if (::ioctl(sock.native_handle(), SIOCOUTQ, &n) != 0) return -1;
    return n;
}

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
    s->sending = false;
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
        const Clock::time_point now = Clock::now();
        if (now < s->deadline) return Wait(s);
        if (s->sending && SendMoves(*s, now)) return Wait(s);
        s->expired = true;
        boost::system::error_code ignored;
        s->sock->cancel(ignored);
    });
}

bool Watchdog::SendMoves(State& s, Clock::time_point now) {
    const int unsent = Unsent(*s.sock);
    if (unsent <= 0) return false;
    const int before = s.unsent;
    s.unsent = unsent;
    if (before < 0) {
        // First look: once more a little later, to see whether it shrinks.
        s.deadline = now + std::min(s.limit, kSendLook);
        return true;
    }
    if (unsent >= before) return false;
    s.started = now;
    s.deadline = now + s.limit;
    return true;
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
