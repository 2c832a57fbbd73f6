#pragma once
// The bound on every wait of a connection on its peer, and the two socket operations
// built on it that every connection ends its answers with: Send and Linger.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "internal/httpd/exchange.hpp"

namespace vandrel::httpd {

// The completion token of the server's waits: the error comes back as a value.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// How long Linger reads what the peer still sends.
inline constexpr std::chrono::milliseconds kLingerTime{2000};

// Ends a wait on the socket that outlasts its limit, by cancelling the socket's
// operations. The timer runs on the socket's executor, a single-threaded io_context, so
// its handler and the connection's coroutine never run at the same time. Arming costs a
// clock read: the timer is moved only when it would fire too late, and re-armed when it
// fires before the deadline.
//
// A wait for body bytes (ArmRead) can also be cut short by a release request (Releaser):
// it then ends once it has seen no byte for the release grace, and so does every such
// wait after it in the same request.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    explicit Watchdog(boost::asio::ip::tcp::socket& sock) : s_(std::make_shared<State>(sock)) {}
    ~Watchdog() {
        s_->sock = nullptr;
        s_->timer.cancel();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The wait that starts now may last up to limit (zero: without bound).
    void Arm(std::chrono::milliseconds limit) { Start(s_, limit, false); }
    // As Arm, for a wait on the request's body.
    void ArmRead(std::chrono::milliseconds limit) { Start(s_, limit, true); }
    // As Arm, for a wait to send: a send whose bytes still leave the kernel's buffer for the
    // peer goes on past the limit. Linux wakes a writer on a full buffer only once about a
    // third of it has drained, which for a steady slow reader can take longer than the limit.
    // A large send looks at what the kernel holds when armed (a system call), a small one
    // only if its deadline comes.
    void ArmSend(std::chrono::milliseconds limit, bool large) {
        Start(s_, limit, false);
        s_->sending = s_->armed;
        s_->limit = limit;
        s_->unsent = s_->armed && large ? Unsent(*s_->sock) : -1;
    }
    void Disarm() { s_->armed = false; }
    // Whether the last armed wait ran out of time.
    bool Expired() const { return s_->expired; }
    // Whether it ran out because of a release request.
    bool Released() const { return s_->expired && s_->cut; }

    // A new request begins: release requests made for the one before do not reach it.
    void NextRequest() {
        ++s_->generation;
        s_->released = false;
    }

    // A release request for the current request, callable from any thread at any time.
    std::function<void()> Releaser(std::chrono::milliseconds grace) const;

private:
    struct State {
        explicit State(boost::asio::ip::tcp::socket& s) : sock(&s), timer(s.get_executor()) {}
        boost::asio::ip::tcp::socket* sock;
        boost::asio::steady_timer timer;
        Clock::time_point deadline{};
        Clock::time_point started{};
        bool armed = false;
        bool waiting = false;
        bool expired = false;
        bool reading = false;   // the armed wait is one for body bytes
        bool released = false;  // the current request was asked to let go
        bool cut = false;       // the armed wait's deadline is the release grace's
        bool sending = false;   // the armed wait is one to send (ArmSend)
        std::chrono::milliseconds limit{0};
        int unsent = -1;  // what the kernel held to send at the last look; -1: not looked yet
        std::uint64_t generation = 0;
        std::chrono::milliseconds grace{0};
    };

    static void Start(const std::shared_ptr<State>& s, std::chrono::milliseconds limit, bool reading);
    static void Wait(const std::shared_ptr<State>& s);
    // What the kernel holds of the socket's sent bytes, not yet acknowledged; -1 if unknown.
    static int Unsent(boost::asio::ip::tcp::socket& sock);
    // Whether a send that reached its deadline still moves; if so, its next deadline is set.
    static bool SendMoves(State& s, Clock::time_point now);

    std::shared_ptr<State> s_;
};

// The most one write of Send takes; a send of more looks at the kernel's buffer when armed.
inline constexpr std::size_t kSendPiece = 64 * 1024;

// Writes all of buffers, giving up when no byte leaves for the limit (ArmSend).
template <class Buffers>
Task<boost::system::error_code> Send(boost::asio::ip::tcp::socket& sock, Watchdog& watch,
                                     std::chrono::milliseconds limit, const Buffers& buffers) {
    std::size_t sent = 0;
    const bool large = boost::asio::buffer_size(buffers) > kSendPiece;
    watch.ArmSend(limit, large);
    auto progress = [&](const boost::system::error_code& ec, std::size_t done) -> std::size_t {
        if (ec) return 0;
        if (done > sent) {
            sent = done;
            watch.ArmSend(limit, large);
        }
        return kSendPiece;
    };
    auto [ec, n] = co_await boost::asio::async_write(sock, buffers, progress, kAwait);
    watch.Disarm();
    if (watch.Expired()) ec = boost::asio::error::timed_out;
    co_return ec;
}

// Ends a connection whose request was not read to its end: stops sending, then reads
// and drops what the peer still sends, until it closes or a short while has passed.
Task<void> Linger(boost::asio::ip::tcp::socket& sock, Watchdog& watch);

}  // namespace vandrel::httpd
