#pragma once
// The server's listening socket.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "internal/result/result.hpp"

namespace vandrel::httpd {

// Binds acceptor to address ("host:port", "[v6]:port"; an empty host: every local
// address, IPv6 and IPv4 on one socket) and listens. A failure reads as
// "listen tcp :8080: bind: address already in use".
Result<void> OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address);

}  // namespace vandrel::httpd
