#include "internal/httpd/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/httpd/blocking.hpp"
#include "internal/httpd/client_counts.hpp"
#include "internal/httpd/connection.hpp"
#include "internal/httpd/draining.hpp"
#include "internal/httpd/failure_log.hpp"
#include "internal/httpd/listener.hpp"
#include "internal/httpd/watchdog.hpp"

namespace vandrel::httpd {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Descriptors kept free below the open-file limit before half of the rest is shared out.
constexpr std::size_t kDescriptorReserve = 64;

// Threads of each I/O thread's blocking lane: two, so that one slow file call does not
// send the next one to the shared pool at once.
constexpr unsigned kLaneThreads = 2;

}  // namespace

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
    return UnknownError("server stopped");
}

}  // namespace vandrel::httpd
