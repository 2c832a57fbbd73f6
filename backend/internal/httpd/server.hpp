#pragma once
// The HTTP/1.1 server: one io_context per I/O thread, accepted sockets handed out in
// turn, one coroutine per connection, keep-alive. Every wait on a peer is bounded, and
// so is the number of open connections, so that no client can hold the service.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/httpd/router.hpp"
#include "internal/result/result.hpp"

namespace vandrel::httpd {

// How long a connection may wait on its peer; zero waits without bound.
struct ConnectionLimits {
    // From the connection's start, or from the first byte of a later request, until the
    // request's header is complete.
    std::chrono::milliseconds header{std::chrono::seconds{30}};
    // Between the end of an answer and the first byte of the next request.
    std::chrono::milliseconds idle{std::chrono::minutes{2}};
    // Without one byte of a request body arriving, or of an answer leaving.
    std::chrono::milliseconds body{std::chrono::seconds{60}};
    // Without one byte of a request body arriving, once another request has asked for
    // what this one holds (Exchange::ReleaseRequester).
    std::chrono::milliseconds releaseGrace{500};
    // Bytes a second a request body must bring on average over each period of body (from
    // the end of its header on), or it ends as a stalled one does; 0: no such floor. Far
    // below any real link, it ends a body kept alive one byte at a time.
    std::uint64_t bodyMinRate = 0;
};

// Ends a server's service from another thread: it stops accepting, closes its idle
// connections, and lets each request in flight finish, with "Connection: close", while
// the caller waits for them up to a deadline. What is still running then is left to
// the process's exit: an upload cut short resumes from what it stored.
//
//     httpd::Stopper stopper;
//     options.stopper = &stopper;           // Serve runs on another thread
//     stopper.Stop();
//     stopper.WaitDrained(deadline);
class Stopper {
public:
    // Thread-safe; only the first call does anything.
    void Stop();
    bool Stopping() const;
    // Waits until every connection has ended, or deadline; whether they all ended.
    bool WaitDrained(std::chrono::steady_clock::time_point deadline);

    // The server's side.
    void Opened();
    void Closed();
    void OnStop(std::function<void()> f);

private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t open_ = 0;
    std::function<void()> onStop_;
};

struct ServerOptions {
    std::string address;     // host:port; an empty host means every local address
    unsigned ioThreads = 0;  // 0: DefaultIoThreads()
    ConnectionLimits limits;
    // Connections served at once; those beyond are answered 503 and closed. 0: derived
    // from the open-file limit, keeping descriptors in reserve for files and pipes.
    std::size_t maxConnections = 0;
    // Connections served at once for one client address (an IPv6 client by its /64);
    // beyond it, answered 503 as beyond maxConnections. nullopt: a sixteenth of
    // maxConnections, at least 1; 0: no bound.
    std::optional<std::size_t> maxConnectionsPerClient;
    // Where the server reports a failure that ended a connection; nothing when empty.
    std::function<void(const std::string&)> log;
    // Set to stop the server from another thread; Serve then never returns.
    Stopper* stopper = nullptr;
    // Called once the listener is bound and listening, before the first connection.
    std::function<void()> onListening;
};

// Half of the open-file limit, less a reserve: the other half stays free for the files
// and pipes that busy connections open besides their socket.
std::size_t DefaultMaxConnections();

// Three quarters of the cores this process may use (UsableCores), at least one.
unsigned DefaultIoThreads();

// Opens the listener and serves until the process ends. Returns only on failure, with a
// text such as "listen tcp :8080: bind: address already in use".
Result<void> Serve(const ServerOptions& options, Handler handler);

}  // namespace vandrel::httpd
