#pragma once
// The exchange of a request read from a socket: the body read through the connection's
// parser or moved straight to a file, the answer written with the server's own headers.
// The connection (connection.cpp) makes one for each request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/httpd/exchange.hpp"
#include "internal/httpd/parser.hpp"
#include "internal/httpd/server.hpp"
#include "internal/httpd/watchdog.hpp"

namespace vandrel::httpd {

class SplicePipe;

// Beast's phrases, but for the two that keep the older wording clients have seen here.
std::string_view ReasonPhrase(int status);

class SocketExchange final : public Exchange {
public:
    SocketExchange(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf, Parser& parser, Watchdog& watch,
                   const ConnectionLimits& limits)
        : sock_(sock), buf_(buf), parser_(parser), watch_(watch), limits_(limits), rateStart_(Clock::now()) {}

    void LimitBodyTime(std::chrono::milliseconds total) override;

    void SkipBody() override { skipBody_ = true; }

    Task<ReadResult> ReadBody(std::span<char> out) override;

    // body_copy.cpp
    Task<CopyResult> CopyBodyToFile(int fd, std::optional<std::uint64_t> limit) override;
    Task<CopyResult> CopyBodyToFileAndFlush(int fd, std::uint64_t limit) override;

    std::function<void()> ReleaseRequester() override { return watch_.Releaser(limits_.releaseGrace); }

    Task<boost::system::error_code> StartStreaming() override;

    Task<boost::system::error_code> WriteBody(std::span<const char> data) override;

    bool Streaming() const override { return streaming_; }

    // Writes the buffered answer of a handler that did not stream.
    Task<boost::system::error_code> Finish();

    // Reads and drops what the handler left of the body, when that is cheap. Returns
    // whether the connection can carry another request.
    Task<bool> DrainBody();

    void SetClose() { close_ = true; }
    bool Broken() const { return broken_; }
    // The body's trailer or a chunk line was over the limits.
    bool TooLarge() const { return tooLarge_; }
    // Whether the request, body included, has been read to its end.
    bool Read() const { return rawBody_ ? rawLeft_ == 0 : parser_.is_done(); }

private:
    using Clock = std::chrono::steady_clock;

    int Status() const { return res.status ? res.status : 200; }

    // body_copy.cpp
    Task<CopyResult> CopyBody(int fd, std::optional<std::uint64_t> limit, bool flushAtLimit);
    // What one hand-over to the blocking lane moved of a spliced body.
    struct SpliceRound;
    // Copies n body bytes to the end of fd: first what the header read left in the
    // buffer, then through the pipe. The parser is bypassed, so the connection keeps
    // its own count of what is left of the body. Each hand-over to the blocking lane
    // moves everything the socket holds, pipe-full after pipe-full, so a body that
    // arrives quickly costs one or two hand-overs instead of two for every pipe-full;
    // only an empty socket is waited for, on the I/O thread. With flushAtEnd, the round
    // that writes the last byte also flushes fd.
    Task<CopyResult> SpliceBody(int fd, std::uint64_t n, SplicePipe& pipe, bool flushAtEnd);

    // How long the next wait for body bytes may last: the stall limit, and no longer
    // than the body's own deadline and the end of the current rate period allow.
    std::chrono::milliseconds BodyWait() const;

    // Counts body bytes against the rate: a period that brought its share starts the next.
    void Arrived(std::size_t n);

    Task<boost::system::error_code> SendContinue();

    // The status line and headers, completed with what the handler left out.
    std::string Head();

    boost::asio::ip::tcp::socket& sock_;
    boost::beast::flat_buffer& buf_;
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

}  // namespace vandrel::httpd
