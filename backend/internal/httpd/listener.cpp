/*
 * Opens a listening socket from an address string. The text is split into host and port and turned
 * into candidate endpoints, which are tried in order until one listens; if none does, the last
 * error is returned.
 */
#include "internal/httpd/listener.hpp"

#include <string_view>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>

namespace vandrel::httpd {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string LowerReason(const boost::system::error_code& ec) {
    std::string s = ec.message();
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct ListenAddress {
    std::string host;
    std::string port;
};

ListenAddress SplitHostPort(const std::string& address) {
    // The last colon divides, so "[::1]:80" gives "::1" and "80". Without a colon the port is
    // empty, which becomes 0 and lets the system pick one.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return {address, ""};
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, address.substr(colon + 1)};
}

}  // namespace

Result<void> OpenAcceptor(tcp::acceptor& acceptor, const std::string& address) {
    const auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
        return UnknownError("listen tcp " + address + ": " + std::string(step) + ": " + LowerReason(ec));
    };
    const ListenAddress la = SplitHostPort(address);
    boost::system::error_code ec;
    std::vector<tcp::endpoint> candidates;
    if (la.host.empty()) {
        // The IPv6 socket comes first because it can take IPv4 too; plain IPv4 is the fallback.
        // Port 0 is a placeholder that the loop overwrites.
        candidates = {tcp::endpoint(net::ip::address_v6::any(), 0), tcp::endpoint(net::ip::address_v4::any(), 0)};
    } else {
        tcp::resolver resolver(acceptor.get_executor());
        auto results = resolver.resolve(la.host, la.port, tcp::resolver::passive, ec);
        if (ec) return fail("lookup " + la.host, ec);
        for (const auto& r : results) candidates.push_back(r.endpoint());
    }
    unsigned long port = 0;
    try {
        port = std::stoul(la.port.empty() ? "0" : la.port);
    } catch (...) {
        return InvalidError("listen tcp " + address + ": address " + address + ": invalid port");
    }
    // Must come before the cast to unsigned short below, which would turn 65536 into 0.
    if (port > 65535) return InvalidError("listen tcp " + address + ": address " + address + ": invalid port");
    boost::system::error_code last;
    for (tcp::endpoint ep : candidates) {
        ep.port(static_cast<unsigned short>(port));
        // A candidate that failed at bind or listen leaves the acceptor open, and opening it again
        // would fail.
        if (acceptor.is_open()) acceptor.close(ec);
        acceptor.open(ep.protocol(), last);
        if (last) continue;
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        // Has to be set before bind to let the socket take IPv4 connections as well.
        if (ep.address().is_v6() && la.host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
        acceptor.bind(ep, last);
        if (last) continue;
        acceptor.listen(net::socket_base::max_listen_connections, last);
        if (!last) return {};
    }
    return fail("bind", last);
}

}  // namespace vandrel::httpd
