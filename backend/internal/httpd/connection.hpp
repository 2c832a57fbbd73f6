#pragma once
// One HTTP/1.1 connection: reads requests, runs the handler, writes the answers, until
// the peer closes. The server runs one per accepted socket; tests and fuzzers can run
// one over any connected socket.

#include <boost/asio/ip/tcp.hpp>

#include "internal/httpd/router.hpp"

namespace vandrel::httpd {

Task<void> ServeConnection(boost::asio::ip::tcp::socket sock, const Handler& handler);

}  // namespace vandrel::httpd
