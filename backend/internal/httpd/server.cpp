#include "internal/httpd/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "internal/httpd/blocking.hpp"
#include "internal/httpd/body_copy.hpp"
#include "internal/httpd/connection.hpp"
#include "internal/httpd/sniff.hpp"

namespace vandrel::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::size_t kBodyReadBuffer = 64 * 1024;
constexpr std::size_t kCopyChunk = 256 * 1024;
// A body the handler left unread is drained up to this size to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Threads of each I/O thread's blocking lane: two, so that one slow file call does not
// send the next one to the shared pool at once.
constexpr unsigned kLaneThreads = 2;

std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 416: return "Requested Range Not Satisfiable";
        case 423: return "Locked";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

// "Sun, 20 Dec 2026 02:31:07 GMT", formatted once per second per thread.
std::string_view DateHeader() {
    thread_local std::time_t cachedAt = 0;
    thread_local char text[64];
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm gmt{};
        gmtime_r(&now, &gmt);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
        cachedAt = now;
    }
    return text;
}

std::string LowerReason(const boost::system::error_code& ec) {
    std::string s = ec.message();
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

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
    const std::string host = addr.is_v6() ? net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string() : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

using Parser = http::request_parser<http::buffer_body>;

class Connection final : public Exchange {
public:
    Connection(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser)
        : sock_(sock), buf_(buf), parser_(parser) {}

    Task<ReadResult> ReadBody(std::span<char> out) override {
        ReadResult r;
        if (out.empty() || parser_.is_done()) co_return r;
        if (auto ec = co_await SendContinue()) {
            r.error = ec;
            co_return r;
        }
        buf_.reserve(kBodyReadBuffer);
        // A read may parse only chunk framing; go on until bytes arrive or the body ends.
        while (r.bytes == 0 && !parser_.is_done()) {
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            auto [ec, n] = co_await http::async_read_some(sock_, buf_, parser_, kAwait);
            r.bytes = out.size() - body.size;
            body.data = nullptr;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                r.error = ec;
                broken_ = true;
                break;
            }
        }
        co_return r;
    }

    Task<CopyResult> CopyBodyToFile(int fd, std::optional<std::uint64_t> limit) override {
        // A body of declared length is moved straight from the socket to the file.
        if (!req.chunked && req.contentLength && !parser_.is_done()) {
            const std::uint64_t n = limit ? std::min(*limit, *req.contentLength) : *req.contentLength;
            SplicePipe pipe;
            if (pipe.ok()) co_return co_await SpliceBody(fd, n, pipe);
        }
        CopyResult result;
        std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
        while (!limit || result.written < *limit) {
            std::size_t want = kCopyChunk;
            if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - result.written));
            // Fill the chunk before handing it to the pool, so each hop writes a lot.
            std::size_t filled = 0;
            boost::system::error_code readError;
            while (filled < want) {
                ReadResult r = co_await ReadBody(std::span<char>(chunk.get() + filled, want - filled));
                filled += r.bytes;
                if (r.error) readError = r.error;
                if (r.error || r.bytes == 0) break;
            }
            if (filled > 0) {
                std::size_t written = 0;
                const int err = co_await Blocking([&] { return WriteAll(fd, chunk.get(), filled, written); });
                result.written += written;
                if (err) {
                    result.writeErrno = err;
                    co_return result;
                }
            }
            if (readError) {
                result.readError = readError;
                co_return result;
            }
            if (filled < want) break;  // the body ended
        }
        co_return result;
    }

    // Copies n body bytes to the end of fd: first what the header read left in the
    // buffer, then through the pipe. The parser is bypassed, so the connection keeps
    // its own count of what is left of the body.
    Task<CopyResult> SpliceBody(int fd, std::uint64_t n, SplicePipe& pipe) {
        CopyResult result;
        rawBody_ = true;
        rawLeft_ = *req.contentLength;
        if (auto ec = co_await SendContinue()) {
            result.readError = ec;
            broken_ = true;
            co_return result;
        }
        const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), n));
        std::uint64_t flushed = 0;
        std::uint64_t end = 0;
        int err = co_await Blocking([&] {
            // splice cannot write to an append-only descriptor; the caller holds the
            // upload, so writing at the end is the same.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0 && (flags & O_APPEND)) ::fcntl(fd, F_SETFL, flags & ~O_APPEND);
            const off_t at = ::lseek(fd, 0, SEEK_END);
            flushed = end = at > 0 ? static_cast<std::uint64_t>(at) : 0;
            std::size_t written = 0;
            const int e = WriteAll(fd, static_cast<const char*>(buf_.data().data()), buffered, written);
            result.written = written;
            end += written;
            return e;
        });
        buf_.consume(buffered);
        rawLeft_ -= buffered;
        if (err) {
            result.writeErrno = err;
            co_return result;
        }
        const int sockfd = sock_.native_handle();
        boost::system::error_code ignored;
        sock_.native_non_blocking(true, ignored);
        while (result.written < n) {
            // Fill the pipe with what the socket has, waiting only while it is empty.
            std::size_t inPipe = 0;
            const std::uint64_t want = std::min<std::uint64_t>(n - result.written, pipe.capacity());
            while (inPipe < want) {
                const long r = pipe.FillFromSocket(sockfd, static_cast<std::size_t>(want - inPipe));
                if (r > 0) {
                    inPipe += static_cast<std::size_t>(r);
                    continue;
                }
                if (r == -EAGAIN) {
                    if (inPipe > 0) break;
                    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kAwait);
                    if (ec) {
                        result.readError = ec;
                        break;
                    }
                    continue;
                }
                result.readError = r == 0 ? boost::system::error_code(http::error::partial_message)
                                          : boost::system::error_code(static_cast<int>(-r), boost::system::system_category());
                break;
            }
            if (inPipe > 0) {
                std::size_t moved = 0;
                err = co_await Blocking([&] {
                    const int e = pipe.DrainToFile(fd, inPipe, moved);
                    end += moved;
                    StartWriteback(fd, flushed, end);
                    return e;
                });
                result.written += moved;
                rawLeft_ -= inPipe;
                if (err) {
                    // The answer still goes out; the unread rest of the body closes the connection.
                    result.writeErrno = err;
                    co_return result;
                }
            }
            if (result.readError) {
                broken_ = true;
                co_return result;
            }
        }
        co_return result;
    }

    Task<boost::system::error_code> StartStreaming() override {
        streaming_ = true;
        const std::string head = Head();
        auto [ec, n] = co_await net::async_write(sock_, net::buffer(head), kAwait);
        if (ec) broken_ = true;
        co_return ec;
    }

    Task<boost::system::error_code> WriteBody(std::span<const char> data) override {
        if (req.method == "HEAD" || data.empty()) co_return boost::system::error_code{};
        auto [ec, n] = co_await net::async_write(sock_, net::buffer(data.data(), data.size()), kAwait);
        if (ec) broken_ = true;
        co_return ec;
    }

    bool Streaming() const override { return streaming_; }

    // Writes the buffered answer of a handler that did not stream.
    Task<boost::system::error_code> Finish() {
        const std::string head = Head();
        std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(res.body)};
        if (req.method == "HEAD" || !BodyAllowed(Status())) parts[1] = net::const_buffer();
        auto [ec, n] = co_await net::async_write(sock_, parts, kAwait);
        if (ec) broken_ = true;
        co_return ec;
    }

    // Reads and drops what the handler left of the body, when that is cheap. Returns
    // whether the connection can carry another request.
    Task<bool> DrainBody() {
        if (rawBody_) co_return rawLeft_ == 0 && !broken_;
        if (parser_.is_done()) co_return !broken_;
        if (broken_ || (req.expectContinue && !continueSent_)) co_return false;
        std::unique_ptr<char[]> scratch(new char[16 * 1024]);
        std::size_t drained = 0;
        while (!parser_.is_done() && drained <= kDrainLimit) {
            ReadResult r = co_await ReadBody(std::span<char>(scratch.get(), 16 * 1024));
            if (r.error) co_return false;
            drained += r.bytes;
        }
        co_return parser_.is_done();
    }

    void SetClose() { close_ = true; }
    bool Broken() const { return broken_; }

private:
    int Status() const { return res.status ? res.status : 200; }

    Task<boost::system::error_code> SendContinue() {
        if (!req.expectContinue || continueSent_) co_return boost::system::error_code{};
        continueSent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await net::async_write(sock_, net::buffer(kContinue), kAwait);
        co_return ec;
    }

    // The status line and headers, completed with what the handler left out.
    std::string Head() {
        const int status = Status();
        Headers& h = res.headers;
        if (!BodyAllowed(status)) {
            h.Remove("Content-Length");
            h.Remove("Transfer-Encoding");
            if (status == 304) h.Remove("Content-Type");
        } else if (!streaming_) {
            if (!h.Has("Content-Type") && !res.body.empty()) h.Set("Content-Type", DetectContentType(res.body));
            if (!h.Has("Content-Length")) h.Set("Content-Length", std::to_string(res.body.size()));
        }
        std::string out;
        out.reserve(256);
        out += "HTTP/1.1 ";
        out += std::to_string(status);
        out += ' ';
        out += ReasonPhrase(status);
        out += "\r\n";
        for (const auto& line : h.All()) {
            out += line.name;
            out += ": ";
            out += line.value;
            out += "\r\n";
        }
        if (!h.Has("Date")) {
            out += "Date: ";
            out += DateHeader();
            out += "\r\n";
        }
        if (close_) out += "Connection: close\r\n";
        out += "\r\n";
        return out;
    }

    tcp::socket& sock_;
    beast::flat_buffer& buf_;
    Parser& parser_;
    bool continueSent_ = false;
    bool streaming_ = false;
    bool broken_ = false;
    bool close_ = false;
    bool rawBody_ = false;       // the body was read around the parser
    std::uint64_t rawLeft_ = 0;  // body bytes still on the socket then
};

Task<void> WriteRaw(tcp::socket& sock, std::string_view text) {
    co_await net::async_write(sock, net::buffer(text), kAwait);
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

}  // namespace

Task<void> ServeConnection(tcp::socket sock, const Handler& handler) {
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    const std::string peer = PeerAddress(sock);
    beast::flat_buffer buf;
    for (;;) {
        Parser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        auto [ec, n] = co_await http::async_read_header(sock, buf, parser, kAwait);
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset) co_return;
        if (ec == http::error::header_limit) {
            co_await WriteRaw(sock, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                                    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
            co_return;
        }
        if (ec) {
            co_await WriteRaw(sock, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                    "Connection: close\r\n\r\n400 Bad Request");
            co_return;
        }

        Connection conn(sock, buf, parser);
        if (!FillRequest(parser, peer, conn.req)) {
            co_await WriteRaw(sock, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                    "Connection: close\r\n\r\n400 Bad Request");
            co_return;
        }
        if (conn.req.target == "*" && conn.req.method == "OPTIONS") {
            // The server's own answer: no handler, no middleware.
            conn.res.status = 200;
        } else {
            try {
                co_await handler(conn);
            } catch (const std::exception&) {
                if (conn.Streaming()) co_return;
                conn.res = Response{};
                conn.res.status = 500;
                conn.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
                conn.res.body = "500 Internal Server Error\n";
            }
        }
        if (conn.Broken()) co_return;
        bool keepAlive = parser.keep_alive();
        if (!conn.Streaming()) {
            if (keepAlive) keepAlive = co_await conn.DrainBody();
            if (!keepAlive) conn.SetClose();
            if (co_await conn.Finish()) co_return;
        } else if (keepAlive) {
            keepAlive = co_await conn.DrainBody();
        }
        if (!keepAlive || conn.Broken()) {
            sock.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        // An idle connection keeps no read buffer.
        if (buf.size() == 0) buf.shrink_to_fit();
    }
}

namespace {

struct ListenAddress {
    std::string host;
    std::string port;
};

ListenAddress SplitHostPort(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return {address, ""};
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, address.substr(colon + 1)};
}

Result<void> OpenAcceptor(tcp::acceptor& acceptor, const std::string& address) {
    const auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
        return MakeError("listen tcp " + address + ": " + std::string(step) + ": " + LowerReason(ec));
    };
    const ListenAddress la = SplitHostPort(address);
    boost::system::error_code ec;
    std::vector<tcp::endpoint> candidates;
    if (la.host.empty()) {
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
        return MakeError("listen tcp " + address + ": address " + address + ": invalid port");
    }
    if (port > 65535) return MakeError("listen tcp " + address + ": address " + address + ": invalid port");
    boost::system::error_code last;
    for (tcp::endpoint ep : candidates) {
        ep.port(static_cast<unsigned short>(port));
        if (acceptor.is_open()) acceptor.close(ec);
        acceptor.open(ep.protocol(), last);
        if (last) continue;
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ep.address().is_v6() && la.host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
        acceptor.bind(ep, last);
        if (last) continue;
        acceptor.listen(net::socket_base::max_listen_connections, last);
        if (!last) return {};
    }
    return fail("bind", last);
}

}  // namespace

Result<void> Serve(const ServerOptions& options, Handler handler) {
    // The cores this process may use, not the machine's: under taskset or a container's
    // CPU set, one I/O thread per core it will never get only adds hand-overs.
    const unsigned threads = options.ioThreads ? options.ioThreads : UsableCores();
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));

    tcp::acceptor acceptor(*contexts[0]);
    if (auto opened = OpenAcceptor(acceptor, options.address); !opened) return opened;

    const Handler* h = &handler;
    net::co_spawn(
        *contexts[0],
        [&]() -> Task<void> {
            std::size_t next = 0;
            net::steady_timer backoff(*contexts[0]);
            for (;;) {
                net::io_context& target = *contexts[next];
                auto [ec, sock] = co_await acceptor.async_accept(target, kAwait);
                if (ec) {
                    // Out of descriptors or a passing failure: wait a little and go on.
                    backoff.expires_after(std::chrono::milliseconds(5));
                    co_await backoff.async_wait(kAwait);
                    continue;
                }
                next = (next + 1) % contexts.size();
                net::co_spawn(target, ServeConnection(std::move(sock), *h), net::detached);
            }
        },
        net::detached);

    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([&, i] {
            auto guard = net::make_work_guard(*contexts[i]);
            BlockingLane lane(kLaneThreads);
            contexts[i]->run();
        });
    }
    BlockingLane lane(kLaneThreads);
    contexts[0]->run();
    for (auto& w : workers) w.join();
    return MakeError("server stopped");
}

}  // namespace vandrel::httpd
