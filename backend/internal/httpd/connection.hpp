#pragma once
// One HTTP/1.1 connection: reads requests, runs the handler, writes the answers, until
// the peer closes or a wait on it outlasts its limit. The server runs one per accepted
// socket; tests and fuzzers can run one over any connected socket. The socket's executor
// must run on one thread (the connection's time-outs rely on it), as every io_context of
// the server does.

#include <boost/asio/ip/tcp.hpp>

#include "internal/httpd/router.hpp"
#include "internal/httpd/server.hpp"

namespace vandrel::httpd {

// The server's stop, as its connections see it (draining.hpp).
struct Draining;

// Exceptions of the handler are answered 500; any other exception leaves the coroutine
// (the socket is closed with its frame), so that callers and fuzzers see it. With drain,
// the connection closes once the server stops: at once while it waits for a request,
// after its answer (with "Connection: close") while it serves one.
Task<void> ServeConnection(boost::asio::ip::tcp::socket sock, const Handler& handler, ConnectionLimits limits = {},
                           Draining* drain = nullptr);

}  // namespace vandrel::httpd
