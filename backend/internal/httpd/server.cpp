#include "internal/httpd/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "internal/httpd/blocking.hpp"
#include "internal/httpd/body_copy.hpp"
#include "internal/httpd/client_counts.hpp"
#include "internal/httpd/connection.hpp"
#include "internal/httpd/draining.hpp"
#include "internal/httpd/failure_log.hpp"
#include "internal/httpd/listener.hpp"
#include "internal/httpd/parser.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/httpd/socket_exchange.hpp"
#include "internal/httpd/watchdog.hpp"
#include "internal/text/second_text.hpp"

namespace vandrel::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Descriptors kept free below the open-file limit before half of the rest is shared out.
constexpr std::size_t kDescriptorReserve = 64;

// Threads of each I/O thread's blocking lane: two, so that one slow file call does not
// send the next one to the shared pool at once.
constexpr unsigned kLaneThreads = 2;

// Splits the request target into the escaped path and the query. The absolute form
// ("http://host/a?b") gives its path; the authority form of CONNECT gives no path.
void SplitTarget(std::string_view target, Request& req) {
    std::string_view rest = target;
    if (!rest.starts_with('/')) {
        const std::size_t scheme = rest.find("://");
        if (scheme == std::string_view::npos) {
            rest = {};
        } else {
            const std::size_t slash = rest.find('/', scheme + 3);
            const std::size_t question = rest.find('?', scheme + 3);
            rest = slash == std::string_view::npos || (question != std::string_view::npos && question < slash)
                       ? (question == std::string_view::npos ? std::string_view() : rest.substr(question))
                       : rest.substr(slash);
        }
    }
    const std::size_t q = rest.find('?');
    req.rawPath = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) {
        req.hasQuery = true;
        req.query = std::string(rest.substr(q + 1));
    }
}

std::string PeerAddress(const tcp::socket& sock) {
    boost::system::error_code ec;
    const tcp::endpoint ep = sock.remote_endpoint(ec);
    if (ec) return {};
    const auto addr = ep.address();
    if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    const std::string host =
        addr.is_v6() ? net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string() : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

// Writes an answer of the server's own and closes the connection.
Task<void> AnswerAndClose(tcp::socket& sock, Watchdog& watch, const ConnectionLimits& limits, int status,
                          std::string_view message) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                       "Content-Length: " +
                       std::to_string(message.size() + 1) + "\r\nConnection: close\r\n\r\n";
    text += message;
    text += '\n';
    if (co_await Send(sock, watch, limits.body, net::buffer(text))) co_return;
    co_await Linger(sock, watch);
}

bool FillRequest(const Parser& parser, const std::string& peer, Request& req) {
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    SplitTarget(req.target, req);
    auto decoded = PercentDecode(req.rawPath);
    if (!decoded) return false;
    req.path = std::move(*decoded);
    for (const auto& field : msg) req.headers.Add(field.name_string(), field.value());
    if (auto len = parser.content_length()) req.contentLength = *len;
    req.chunked = parser.chunked();
    req.expectContinue = beast::iequals(msg[http::field::expect], "100-continue");
    req.remoteAddr = peer;
    return true;
}

// The one transfer coding understood is "chunked", alone, in HTTP/1.1. With anything else
// the end of the body is guesswork, and a body taken for the next request is how
// requests are smuggled past a proxy.
bool FramingIsClear(const Parser& parser) {
    const auto& msg = parser.get();
    const auto [first, last] = msg.equal_range(http::field::transfer_encoding);
    if (first == last) return true;
    if (std::next(first) != last || msg.version() < 11) return false;
    return beast::iequals(first->value(), "chunked");
}

void SetKeepAlive(tcp::socket& sock) {
    // A peer that vanished without a word is found within about two minutes, also while
    // its connection waits on something else than the peer.
    boost::system::error_code ignored;
    sock.set_option(tcp::socket::keep_alive(true), ignored);
    sock.set_option(net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(60), ignored);
    sock.set_option(net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ignored);
    sock.set_option(net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(6), ignored);
}

}  // namespace

// GCC 12 takes the coroutine frame's allocation, inlined from Asio's operator new as
// aligned_alloc, for one that Asio's own operator delete does not match; it does.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<void> ServeConnection(tcp::socket sock, const Handler& handler, ConnectionLimits limits, Draining* drain) {
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    SetKeepAlive(sock);
    const std::string peer = PeerAddress(sock);
    Watchdog watch(sock);
    // Bounded, so that no chunk line or trailer can grow it without end.
    beast::flat_buffer buf(kHeaderLimit);
    for (bool first = true;; first = false) {
        if (!first && buf.size() == 0) {
            // Between requests: the next one must begin within the idle limit.
            if (drain != nullptr) {
                drain->Enter(sock);
                if (drain->stopping.load()) {
                    drain->Leave(sock);
                    co_return;
                }
            }
            watch.Arm(limits.idle);
            auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, kAwait);
            watch.Disarm();
            if (drain != nullptr) drain->Leave(sock);
            if (ec || watch.Expired()) co_return;
        }
        Parser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        watch.Arm(limits.header);
        auto [ec, n] = co_await http::async_read_header(sock, buf, parser, kAwait);
        watch.Disarm();
        if (watch.Expired()) {
            if (parser.got_some() || buf.size() > 0)
                co_await AnswerAndClose(sock, watch, limits, 408, "408 Request Timeout");
            co_return;
        }
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset) co_return;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            co_await AnswerAndClose(sock, watch, limits, 431, "431 Request Header Fields Too Large");
            co_return;
        }
        if (ec) {
            co_await AnswerAndClose(sock, watch, limits, 400, "400 Bad Request");
            co_return;
        }

        watch.NextRequest();
        SocketExchange conn(sock, buf, parser, watch, limits);
        if (!FramingIsClear(parser) || !FillRequest(parser, peer, conn.req)) {
            co_await AnswerAndClose(sock, watch, limits, 400, "400 Bad Request");
            co_return;
        }
        if (conn.req.target == "*" && conn.req.method == "OPTIONS") {
            // The server's own answer: no handler, no middleware.
            conn.res.status = 200;
        } else {
            try {
                co_await handler(conn);
            } catch (...) {
                if (conn.Streaming()) co_return;
                conn.res = Response{};
                conn.res.status = 500;
                conn.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
                conn.res.body = "500 Internal Server Error\n";
            }
        }
        if (conn.Broken()) co_return;
        // A stopping server answers and closes.
        bool keepAlive = parser.keep_alive() && (drain == nullptr || !drain->stopping.load());
        if (!conn.Streaming()) {
            if (keepAlive) keepAlive = co_await conn.DrainBody();
            if (conn.TooLarge()) {
                conn.res = Response{};
                Error(conn.res, "431 Request Header Fields Too Large", 431);
                keepAlive = false;
            }
            if (!keepAlive) conn.SetClose();
            if (co_await conn.Finish()) co_return;
        } else if (keepAlive) {
            keepAlive = co_await conn.DrainBody();
        }
        if (!keepAlive || conn.Broken() || conn.TooLarge()) {
            if (conn.Read() || conn.Broken()) sock.shutdown(tcp::socket::shutdown_send, ignored);
            else co_await Linger(sock, watch);
            co_return;
        }
        // An idle connection keeps no read buffer.
        if (buf.size() == 0) buf.shrink_to_fit();
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::size_t DefaultMaxConnections() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 512;
    const std::size_t open =
        lim.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(lim.rlim_cur);
    return open > 2 * kDescriptorReserve ? (open - kDescriptorReserve) / 2 : kDescriptorReserve / 2;
}

namespace {

// Answers a connection beyond the bound without reading its request.
Task<void> Refuse(tcp::socket sock, ConnectionLimits limits) {
    Watchdog watch(sock);
    limits.body = std::min(limits.body.count() > 0 ? limits.body : kLingerTime, kLingerTime);
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
        "too many connections\n";
    if (co_await Send(sock, watch, limits.body, net::buffer(kBusy))) co_return;
    co_await Linger(sock, watch);
}

}  // namespace

unsigned DefaultIoThreads() {
    // The cores this process may use, not the machine's: under taskset or a container's
    // CPU set, an I/O thread for a core it will never get only adds hand-overs. A quarter
    // of them is left to the rest: the blocking lanes, the kernel's network work, and the
    // media server beside us. An I/O thread that has to share its core is put aside now
    // and then with all its connections waiting, which is what made the slowest HEADs
    // slow: on 15 cores, 12 I/O threads answered 1.2 times as many as 15, with a p99 of
    // 0.56 ms instead of 1.22.
    const unsigned cores = UsableCores();
    return std::max(1U, cores - cores / 4);
}

Result<void> Serve(const ServerOptions& options, Handler handler) {
    const unsigned threads = options.ioThreads ? options.ioThreads : DefaultIoThreads();
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));

    tcp::acceptor acceptor(*contexts[0]);
    if (auto opened = OpenAcceptor(acceptor, options.address); !opened) return opened;
    if (options.onListening) options.onListening();

    const std::size_t maxConnections = options.maxConnections ? options.maxConnections : DefaultMaxConnections();
    // Refusals hold a descriptor for a moment too; beyond this many the socket is closed at once.
    const std::size_t maxRefusing = std::max<std::size_t>(16, kDescriptorReserve / 2);
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> refusing{0};
    ClientCounts clients(options.maxConnectionsPerClient.value_or(std::max<std::size_t>(1, maxConnections / 16)));
    FailureLog failures(options.log);
    const Handler* h = &handler;
    const ConnectionLimits limits = options.limits;

    Draining drain;
    Stopper* stopper = options.stopper;
    if (stopper != nullptr) {
        stopper->OnStop([&] {
            drain.stopping = true;
            net::post(*contexts[0], [&] {
                boost::system::error_code ignored;
                acceptor.close(ignored);
            });
            drain.CloseIdle();
        });
    }

    auto acceptLoop = [&]() -> Task<void> {
        std::size_t next = 0;
        net::steady_timer backoff(*contexts[0]);
        for (;;) {
            bool pause = false;
            try {
                net::io_context& target = *contexts[next];
                auto [ec, sock] = co_await acceptor.async_accept(target, kAwait);
                if (drain.stopping.load()) co_return;
                if (ec) {
                    // Out of descriptors or a passing failure: wait a little and go on.
                    pause = true;
                } else if (std::string client = ClientCounts::Key(sock);
                           open.load() >= maxConnections || !clients.Take(client)) {
                    if (refusing.load() < maxRefusing) {
                        ++refusing;
                        net::co_spawn(target, Refuse(std::move(sock), limits), [&](std::exception_ptr) { --refusing; });
                    }
                } else {
                    next = (next + 1) % contexts.size();
                    ++open;
                    if (stopper != nullptr) stopper->Opened();
                    net::co_spawn(target, ServeConnection(std::move(sock), *h, limits, &drain),
                                  [&, client = std::move(client)](std::exception_ptr e) {
                                      --open;
                                      clients.Give(client);
                                      if (stopper != nullptr) stopper->Closed();
                                      if (e) failures.Report("connection ended by an exception", e);
                                  });
                }
            } catch (...) {
                failures.Report("accepting a connection", std::current_exception());
                pause = true;
            }
            if (pause) {
                backoff.expires_after(std::chrono::milliseconds(5));
                co_await backoff.async_wait(kAwait);
            }
        }
    };
    // The loop catches what it can; should it still end, it starts again.
    std::function<void()> startAccepting = [&] {
        net::co_spawn(*contexts[0], acceptLoop, [&](std::exception_ptr e) {
            if (e) failures.Report("accept loop", e);
            if (!drain.stopping.load()) startAccepting();
        });
    };
    startAccepting();

    // A handler that throws outside any coroutine ends only what it was doing.
    const auto run = [&](net::io_context& io) {
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                failures.Report("event loop", std::current_exception());
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([&, i] {
            auto guard = net::make_work_guard(*contexts[i]);
            BlockingLane lane(kLaneThreads);
            run(*contexts[i]);
        });
    }
    BlockingLane lane(kLaneThreads);
    run(*contexts[0]);
    for (auto& w : workers) w.join();
    return MakeError("server stopped");
}

}  // namespace vandrel::httpd
