#pragma once
// The HTTP/1.1 server: one io_context per I/O thread, accepted sockets handed out in
// turn, one coroutine per connection, keep-alive, no time-outs of any kind.

#include <string>

#include "internal/httpd/router.hpp"
#include "internal/result/result.hpp"

namespace vandrel::httpd {

struct ServerOptions {
    std::string address;  // host:port; an empty host means every local address
    unsigned ioThreads = 0;  // 0: one per core
};

// Opens the listener and serves until the process ends. Returns only on failure, with a
// text such as "listen tcp :8080: bind: address already in use".
Result<void> Serve(const ServerOptions& options, Handler handler);

}  // namespace vandrel::httpd
