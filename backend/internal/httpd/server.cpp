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
#include "internal/httpd/responses.hpp"
#include "internal/httpd/sniff.hpp"
#include "internal/httpd/watchdog.hpp"
#include "internal/text/second_text.hpp"

namespace vandrel::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// What browsers need, with room. It also keeps every field below what Beast's field
// container can hold (it throws on a name or value of 64 KiB), since no field can be
// longer than the header block or the read buffer, both of this size.
constexpr std::size_t kHeaderLimit = 64 * 1024;
static_assert(kHeaderLimit <= 65536);
constexpr std::size_t kBodyReadBuffer = 64 * 1024;
constexpr std::size_t kCopyChunk = 256 * 1024;
// A body the handler left unread is drained up to this size to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Descriptors kept free below the open-file limit before half of the rest is shared out.
constexpr std::size_t kDescriptorReserve = 64;

using Clock = std::chrono::steady_clock;
// Threads of each I/O thread's blocking lane: two, so that one slow file call does not
// send the next one to the shared pool at once.
constexpr unsigned kLaneThreads = 2;

// Beast's phrases, but for the two that keep the older wording clients have seen here.
std::string_view ReasonPhrase(int status) {
    if (status == 413) return "Request Entity Too Large";
    if (status == 416) return "Requested Range Not Satisfiable";
    const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    if (known == boost::beast::http::status::unknown) return "";
    const auto phrase = boost::beast::http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

// "Sun, 20 Dec 2026 02:31:07 GMT", formatted once per second per thread.
std::string_view DateHeader() {
    thread_local text::SecondText date("%a, %d %b %Y %H:%M:%S GMT", text::SecondText::Zone::Utc);
    return date.At(std::time(nullptr));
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
    const std::string host =
        addr.is_v6() ? net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string() : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Beast's request parser, with fields counted before they are stored (Beast applies its
// header limit to the request line and to the fields each on their own), and trailers
// counted against the same limit and dropped: nothing may add header fields once the
// handler has read them.
class Parser final : public http::request_parser<http::buffer_body> {
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       boost::system::error_code& ec) override {
        const std::size_t size = nameText.size() + value.size() + 4;
        if (is_header_done()) {
            trailer_ += size;
            if (trailer_ > kHeaderLimit) ec = http::error::header_limit;
            return;
        }
        // "METHOD target HTTP/1.1\r\n" and the blank line that ends the block
        const std::size_t startLine = get().method_string().size() + get().target().size() + 12 + 2;
        header_ += size;
        if (startLine + header_ > kHeaderLimit) {
            ec = http::error::header_limit;
            return;
        }
        get().insert(name, nameText, value);
    }

    std::size_t header_ = 0;
    std::size_t trailer_ = 0;
};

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

class Connection final : public Exchange {
public:
    Connection(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, Watchdog& watch,
               const ConnectionLimits& limits)
        : sock_(sock), buf_(buf), parser_(parser), watch_(watch), limits_(limits), rateStart_(Clock::now()) {}

    void LimitBodyTime(std::chrono::milliseconds total) override {
        if (total.count() <= 0) return;
        bodyDeadline_ = std::min(bodyDeadline_, Clock::now() + total);
    }

    void SkipBody() override { skipBody_ = true; }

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
            watch_.ArmRead(BodyWait());
            auto [ec, n] = co_await http::async_read_some(sock_, buf_, parser_, kAwait);
            watch_.Disarm();
            if (watch_.Expired()) ec = watch_.Released() ? net::error::interrupted : net::error::timed_out;
            r.bytes = out.size() - body.size;
            Arrived(n);
            body.data = nullptr;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                r.error = ec;
                // A trailer or chunk line over the limits: the answer can still be sent.
                if (ec == http::error::header_limit || ec == http::error::buffer_overflow) tooLarge_ = true;
                else broken_ = true;
                break;
            }
        }
        co_return r;
    }

    Task<CopyResult> CopyBodyToFile(int fd, std::optional<std::uint64_t> limit) override {
        CopyResult r = co_await CopyBody(fd, limit, false);
        r.released = r.readError == net::error::interrupted;
        co_return r;
    }

    Task<CopyResult> CopyBodyToFileAndFlush(int fd, std::uint64_t limit) override {
        CopyResult r = co_await CopyBody(fd, limit, true);
        r.released = r.readError == net::error::interrupted;
        co_return r;
    }

    std::function<void()> ReleaseRequester() override { return watch_.Releaser(limits_.releaseGrace); }

    Task<CopyResult> CopyBody(int fd, std::optional<std::uint64_t> limit, bool flushAtLimit) {
        // A body of declared length is moved straight from the socket to the file.
        if (!req.chunked && req.contentLength && !parser_.is_done()) {
            const std::uint64_t n = limit ? std::min(*limit, *req.contentLength) : *req.contentLength;
            SplicePipe pipe;
            if (pipe.ok()) co_return co_await SpliceBody(fd, n, pipe, flushAtLimit && limit && n == *limit);
        }
        // Other bodies are copied only; the caller flushes.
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
                if (written > 0 && onBodyWritten) onBodyWritten(result.written);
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
        // A body of unknown length that filled the limit may still go on.
        if (limit && result.written == *limit && !parser_.is_done()) {
            char probe = 0;
            const ReadResult r = co_await ReadBody(std::span<char>(&probe, 1));
            result.overrun = r.bytes > 0;
        }
        co_return result;
    }

    // What one hand-over to the blocking lane moved of a spliced body.
    struct SpliceRound {
        std::size_t fromSocket = 0;  // body bytes taken from the socket
        std::size_t written = 0;     // bytes that reached the file, what the buffer held included
        bool socketEmpty = false;    // it stopped because the socket had nothing more yet
        boost::system::error_code readError;
        int writeErrno = 0;
        bool flushed = false;
        int flushErrno = 0;
    };

    // Copies n body bytes to the end of fd: first what the header read left in the
    // buffer, then through the pipe. The parser is bypassed, so the connection keeps
    // its own count of what is left of the body. Each hand-over to the blocking lane
    // moves everything the socket holds, pipe-full after pipe-full, so a body that
    // arrives quickly costs one or two hand-overs instead of two for every pipe-full;
    // only an empty socket is waited for, on the I/O thread. With flushAtEnd, the round
    // that writes the last byte also flushes fd.
    Task<CopyResult> SpliceBody(int fd, std::uint64_t n, SplicePipe& pipe, bool flushAtEnd) {
        CopyResult result;
        rawBody_ = true;
        rawLeft_ = *req.contentLength;
        if (auto ec = co_await SendContinue()) {
            result.readError = ec;
            broken_ = true;
            co_return result;
        }
        const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), n));
        const int sockfd = sock_.native_handle();
        boost::system::error_code ignored;
        sock_.native_non_blocking(true, ignored);
        std::uint64_t writtenBack = 0;  // where the writeback started so far ends
        std::uint64_t end = 0;
        for (bool first = true;; first = false) {
            const SpliceRound round = co_await Blocking([&] {
                SpliceRound r;
                if (first) {
                    // splice cannot write to an append-only descriptor; the caller holds the
                    // upload, so writing at the end is the same.
                    const int flags = ::fcntl(fd, F_GETFL);
                    if (flags >= 0 && (flags & O_APPEND)) ::fcntl(fd, F_SETFL, flags & ~O_APPEND);
                    const off_t at = ::lseek(fd, 0, SEEK_END);
                    writtenBack = end = at > 0 ? static_cast<std::uint64_t>(at) : 0;
                    r.writeErrno = WriteAll(fd, static_cast<const char*>(buf_.data().data()), buffered, r.written);
                    end += r.written;
                    if (r.writeErrno) return r;
                }
                while (result.written + r.written < n) {
                    const std::uint64_t want = std::min<std::uint64_t>(n - result.written - r.written, pipe.capacity());
                    std::size_t inPipe = 0;
                    while (inPipe < want) {
                        const long got = pipe.FillFromSocket(sockfd, static_cast<std::size_t>(want - inPipe));
                        if (got > 0) {
                            inPipe += static_cast<std::size_t>(got);
                        } else {
                            if (got == -EAGAIN) r.socketEmpty = true;
                            else if (got == 0) r.readError = http::error::partial_message;  // the peer closed
                            else r.readError = {static_cast<int>(-got), boost::system::system_category()};
                            break;
                        }
                    }
                    if (inPipe > 0) {
                        std::size_t moved = 0;
                        r.writeErrno = pipe.DrainToFile(fd, inPipe, moved);
                        r.fromSocket += inPipe;
                        r.written += moved;
                        end += moved;
                        StartWriteback(fd, writtenBack, end);
                        if (r.writeErrno) return r;
                    }
                    if (r.socketEmpty || r.readError) return r;
                }
                if (flushAtEnd) {
                    if (::fsync(fd) == 0) r.flushed = true;
                    else r.flushErrno = errno;
                }
                return r;
            });
            if (first) {
                buf_.consume(buffered);
                rawLeft_ -= buffered;
            }
            rawLeft_ -= round.fromSocket;
            Arrived(round.fromSocket);
            result.written += round.written;
            if (round.written > 0 && onBodyWritten) onBodyWritten(result.written);
            result.flushed = round.flushed;
            result.flushErrno = round.flushErrno;
            if (round.writeErrno) {
                // The answer still goes out; the unread rest of the body closes the connection.
                result.writeErrno = round.writeErrno;
                co_return result;
            }
            if (round.readError) {
                result.readError = round.readError;
                broken_ = true;
                co_return result;
            }
            if (result.written >= n) co_return result;
            // The socket is empty: wait for more of the body.
            watch_.ArmRead(BodyWait());
            auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kAwait);
            watch_.Disarm();
            if (watch_.Expired()) ec = watch_.Released() ? net::error::interrupted : net::error::timed_out;
            if (ec) {
                result.readError = ec;
                broken_ = true;
                co_return result;
            }
        }
    }

    Task<boost::system::error_code> StartStreaming() override {
        streaming_ = true;
        const std::string head = Head();
        const auto ec = co_await Send(sock_, watch_, limits_.body, net::buffer(head));
        if (ec) broken_ = true;
        co_return ec;
    }

    Task<boost::system::error_code> WriteBody(std::span<const char> data) override {
        if (req.method == "HEAD" || data.empty()) co_return boost::system::error_code{};
        const auto ec = co_await Send(sock_, watch_, limits_.body, net::buffer(data.data(), data.size()));
        if (ec) broken_ = true;
        co_return ec;
    }

    bool Streaming() const override { return streaming_; }

    // Writes the buffered answer of a handler that did not stream.
    Task<boost::system::error_code> Finish() {
        const std::string head = Head();
        std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(res.body)};
        if (req.method == "HEAD" || !BodyAllowed(Status())) parts[1] = net::const_buffer();
        const auto ec = co_await Send(sock_, watch_, limits_.body, parts);
        if (ec) broken_ = true;
        co_return ec;
    }

    // Reads and drops what the handler left of the body, when that is cheap. Returns
    // whether the connection can carry another request.
    Task<bool> DrainBody() {
        if (rawBody_) co_return rawLeft_ == 0 && !broken_;
        if (parser_.is_done()) co_return !broken_;
        if (broken_ || skipBody_ || (req.expectContinue && !continueSent_)) co_return false;
        // What nobody reads any more gets the short budget of a header.
        LimitBodyTime(limits_.header);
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
    // The body's trailer or a chunk line was over the limits.
    bool TooLarge() const { return tooLarge_; }
    // Whether the request, body included, has been read to its end.
    bool Read() const { return rawBody_ ? rawLeft_ == 0 : parser_.is_done(); }

private:
    int Status() const { return res.status ? res.status : 200; }

    // How long the next wait for body bytes may last: the stall limit, and no longer
    // than the body's own deadline and the end of the current rate period allow.
    std::chrono::milliseconds BodyWait() const {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> until;
        if (bodyDeadline_ != Clock::time_point::max()) until = bodyDeadline_;
        if (limits_.bodyMinRate > 0 && limits_.body.count() > 0) {
            const Clock::time_point periodEnd = rateStart_ + limits_.body;
            until = until ? std::min(*until, periodEnd) : periodEnd;
        }
        if (!until) return limits_.body;
        // A deadline that has passed still gives the read a moment, then ends it.
        const auto left =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*until - now), std::chrono::milliseconds{1});
        return limits_.body.count() > 0 ? std::min(limits_.body, left) : left;
    }

    // Counts body bytes against the rate: a period that brought its share starts the next.
    void Arrived(std::size_t n) {
        if (limits_.bodyMinRate == 0 || limits_.body.count() <= 0) return;
        rateBytes_ += n;
        const auto periodSeconds = static_cast<std::uint64_t>(
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.body).count()));
        if (rateBytes_ >= limits_.bodyMinRate * periodSeconds) {
            rateStart_ = Clock::now();
            rateBytes_ = 0;
        }
    }

    Task<boost::system::error_code> SendContinue() {
        if (!req.expectContinue || continueSent_) co_return boost::system::error_code{};
        continueSent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_return co_await Send(sock_, watch_, limits_.body, net::buffer(kContinue));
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
    Watchdog& watch_;
    const ConnectionLimits& limits_;
    bool continueSent_ = false;
    bool streaming_ = false;
    bool broken_ = false;
    bool tooLarge_ = false;
    bool close_ = false;
    bool rawBody_ = false;       // the body was read around the parser
    std::uint64_t rawLeft_ = 0;  // body bytes still on the socket then
    bool skipBody_ = false;
    Clock::time_point bodyDeadline_ = Clock::time_point::max();
    Clock::time_point rateStart_;  // the start of the current rate period
    std::uint64_t rateBytes_ = 0;  // body bytes in it
};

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
        Connection conn(sock, buf, parser, watch, limits);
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
