/*
 * Carries one request and its answer over a socket: body bytes are parsed straight into the
 * caller's memory, and the answer is a head built from res followed by body bytes. An answer goes
 * out either through StartStreaming and then WriteBody, or whole through Finish. Reads and writes
 * run under the shared watchdog, and their failures are kept in broken_ or tooLarge_. After the
 * answer, DrainBody tells whether the connection can carry another request.
 */
#include "internal/httpd/socket_exchange.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "internal/httpd/sniff.hpp"
#include "internal/text/second_text.hpp"

namespace vandrel::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kBodyReadBuffer = 64 * 1024;
// A body the handler left unread is drained up to this size to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;

// "Sun, 20 Dec 2026 02:31:07 GMT", formatted once per second per thread.
std::string_view DateHeader() {
    // One formatter per thread needs no lock; Head copies the text at once, before the coroutine
    // can suspend.
    thread_local text::SecondText date("%a, %d %b %Y %H:%M:%S GMT", text::SecondText::Zone::Utc);
    return date.At(std::time(nullptr));
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

std::string_view ReasonPhrase(int status) {
    if (status == 413) return "Request Entity Too Large";
    if (status == 416) return "Requested Range Not Satisfiable";
    const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    if (known == boost::beast::http::status::unknown) return "";
    const auto phrase = boost::beast::http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

// Can only tighten the deadline: 30 s asked for when 10 s remain changes nothing, and zero or less
// is ignored.
void SocketExchange::LimitBodyTime(std::chrono::milliseconds total) {
    if (total.count() <= 0) return;
    bodyDeadline_ = std::min(bodyDeadline_, Clock::now() + total);
}

// Zero bytes without an error means the end of the body, or an empty out.
Task<ReadResult> SocketExchange::ReadBody(std::span<char> out) {
    ReadResult r;
    if (out.empty() || parser_.is_done()) co_return r;
    // The client is told to go on only when somebody first reads, so a request refused earlier
    // never invites its body.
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
        // The parser lowers body.size as it fills out: 100 bytes offered and 30 left means 70
        // arrived. This is taken before the error check, so a failing read still reports its
        // bytes.
        r.bytes = out.size() - body.size;
        Arrived(n);
        body.data = nullptr;
        // need_buffer only says that out is full while more body remains.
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

// streaming_ must be set before Head runs, or Head would add a Content-Length for the empty
// buffered body.
Task<boost::system::error_code> SocketExchange::StartStreaming() {
    streaming_ = true;
    const std::string head = Head();
    const auto ec = co_await Send(sock_, watch_, limits_.body, net::buffer(head));
    if (ec) broken_ = true;
    co_return ec;
}

// Data goes out as given, with no chunk framing added.
Task<boost::system::error_code> SocketExchange::WriteBody(std::span<const char> data) {
    if (req.method == "HEAD" || data.empty()) co_return boost::system::error_code{};
    const auto ec = co_await Send(sock_, watch_, limits_.body, net::buffer(data.data(), data.size()));
    if (ec) broken_ = true;
    co_return ec;
}

// A HEAD answer keeps the length of the body it leaves out: an 11-byte body gives "Content-Length:
// 11" and no body bytes.
Task<boost::system::error_code> SocketExchange::Finish() {
    const std::string head = Head();
    std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(res.body)};
    if (req.method == "HEAD" || !BodyAllowed(Status())) parts[1] = net::const_buffer();
    const auto ec = co_await Send(sock_, watch_, limits_.body, parts);
    if (ec) broken_ = true;
    co_return ec;
}

Task<bool> SocketExchange::DrainBody() {
    if (rawBody_) co_return rawLeft_ == 0 && !broken_;
    if (parser_.is_done()) co_return !broken_;
    // Reading here would send the 100 Continue and invite a body only to drop it.
    if (broken_ || skipBody_ || (req.expectContinue && !continueSent_)) co_return false;
    // What nobody reads any more gets the short budget of a header.
    LimitBodyTime(limits_.header);
    std::unique_ptr<char[]> scratch(new char[16 * 1024]);
    std::size_t drained = 0;
    // The limit is checked before each read, so up to 256 + 16 KiB may be drained.
    while (!parser_.is_done() && drained <= kDrainLimit) {
        ReadResult r = co_await ReadBody(std::span<char>(scratch.get(), 16 * 1024));
        if (r.error) co_return false;
        drained += r.bytes;
    }
    co_return parser_.is_done();
}

// The nearest bound wins: with a 60 s stall limit, a rate period begun 45 s ago and a deadline 20
// s away, the wait is 15 s. Zero, meaning no bound, comes out only when no bound is set.
std::chrono::milliseconds SocketExchange::BodyWait() const {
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
    // Without a stall limit its zero must stay out of the minimum, or the deadline would turn into
    // an unbounded wait.
    return limits_.body.count() > 0 ? std::min(limits_.body, left) : left;
}

// At 1000 bytes a second and a 60 s period, 60000 bytes start a new period at once, and any
// surplus is not carried over. Until then rateStart_ stands still, so BodyWait keeps shrinking.
void SocketExchange::Arrived(std::size_t n) {
    if (limits_.bodyMinRate == 0 || limits_.body.count() <= 0) return;
    rateBytes_ += n;
    const auto periodSeconds = static_cast<std::uint64_t>(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.body).count()));
    if (rateBytes_ >= limits_.bodyMinRate * periodSeconds) {
        rateStart_ = Clock::now();
        rateBytes_ = 0;
    }
}

Task<boost::system::error_code> SocketExchange::SendContinue() {
    if (!req.expectContinue || continueSent_) co_return boost::system::error_code{};
    // Set before the send, so a failed attempt is not repeated.
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_return co_await Send(sock_, watch_, limits_.body, net::buffer(kContinue));
}

// Completes res.headers in place, so it has to run after the handler has set its status, headers
// and any buffered body.
std::string SocketExchange::Head() {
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
    // Date and Connection are written to the text only and do not enter res.headers.
    if (!h.Has("Date")) {
        out += "Date: ";
        out += DateHeader();
        out += "\r\n";
    }
    if (close_) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}
}  // namespace vandrel::httpd
