#include "internal/httpd/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <iterator>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "internal/httpd/draining.hpp"
#include "internal/httpd/parser.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/httpd/socket_exchange.hpp"
#include "internal/httpd/watchdog.hpp"

namespace vandrel::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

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

}  // namespace vandrel::httpd
