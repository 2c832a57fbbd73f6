#pragma once
// One HTTP request and its response, as handlers see them. The connection that owns the
// exchange implements body reading and streaming; handlers include no Beast headers.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vandrel::httpd {

template <class T>
using Task = boost::asio::awaitable<T>;

struct Header {
    std::string name;
    std::string value;
};

// Header lines in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    // The first value of name, or "" when absent.
    std::string_view Get(std::string_view name) const;
    const std::string* Find(std::string_view name) const;
    bool Has(std::string_view name) const { return Find(name) != nullptr; }
    std::vector<std::string_view> Values(std::string_view name) const;
    // Replaces every line of that name with one line.
    void Set(std::string_view name, std::string_view value);
    void Add(std::string_view name, std::string_view value);
    void Remove(std::string_view name);
    const std::vector<Header>& All() const { return lines_; }
    void Clear() { lines_.clear(); }

private:
    std::vector<Header> lines_;
};

// "x-mediabrowser-token" -> "X-Mediabrowser-Token"
std::string CanonicalName(std::string_view name);

struct Request {
    std::string method;   // exactly as sent ("get" stays "get")
    std::string target;   // the request target as sent, query included
    std::string path;     // decoded path, without the query
    std::string rawPath;  // the path as sent (still escaped), without the query
    std::string query;    // the raw query, without "?"
    bool hasQuery = false;
    Headers headers;                             // every header line, Host included
    std::string remoteAddr;                      // "ip:port" of the peer
    bool tls = false;                            // never true: the service terminates no TLS
    std::optional<std::uint64_t> contentLength;  // the declared body length
    bool chunked = false;
    bool expectContinue = false;

    std::string_view Host() const { return headers.Get("Host"); }
    // The first value of a query parameter ("+" and percent escapes decoded), or "" when
    // missing. Pairs that cannot be decoded are skipped; QueryIsValid tells whether any was.
    std::string QueryParam(std::string_view name) const;
    // Every value of a query parameter, in the order sent (bounded by the header's size).
    std::vector<std::string> QueryParams(std::string_view name) const;
    bool QueryIsValid() const;
};

struct Response {
    int status = 0;  // 0 until a handler sets it; 200 is sent then
    Headers headers;
    std::string body;
};

struct ReadResult {
    std::size_t bytes = 0;            // 0 with no error: the body has ended
    boost::system::error_code error;  // a broken body: reset, unexpected end, bad chunk
};

// Decodes percent escapes ("+" as a space too when plusAsSpace); nullopt on a "%" that is
// not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);

// A failure to read the request body, with the texts the service reports for it.
std::string BodyErrorText(const boost::system::error_code& ec);

class Exchange {
public:
    virtual ~Exchange() = default;

    Request req;
    Response res;

    // Reads the next part of the request body into buf. The first call answers
    // "Expect: 100-continue". Returns 0 bytes at the end of the body.
    virtual Task<ReadResult> ReadBody(std::span<char> buf) = 0;

    // Copies up to limit bytes of the body (all of it when limit is nullopt) to the end
    // of the open file fd, in bounded buffers, off the I/O thread. Returns the bytes
    // written, the body's error and the file's error (errno) separately; bytes that
    // arrived before a failure are in the file. A body of unknown length that goes on
    // past limit is cut there, with overrun set.
    struct CopyResult {
        std::uint64_t written = 0;
        boost::system::error_code readError;
        int writeErrno = 0;
        bool overrun = false;
        bool flushed = false;  // see CopyBodyToFileAndFlush
        int flushErrno = 0;
        bool released = false;  // the body was ended on a release request (ReleaseRequester)
    };
    virtual Task<CopyResult> CopyBodyToFile(int fd, std::optional<std::uint64_t> limit) = 0;

    // As CopyBodyToFile; when the body fills limit, fd is also flushed to disk (fsync),
    // in the same hand-over to the blocking lane as the last bytes, and flushed (or
    // flushErrno) says so. An exchange that cannot do both at once only copies; the
    // caller then flushes on its own.
    virtual Task<CopyResult> CopyBodyToFileAndFlush(int fd, std::uint64_t limit) {
        co_return co_await CopyBodyToFile(fd, limit);
    }

    // Sends the status line and res.headers now ("Content-Length" must be set), so that
    // the body can follow in pieces with WriteBody. res.body is not used afterwards.
    // When set, called on the I/O thread whenever more of the body has reached the file
    // during a copy, with the bytes that copy has written so far.
    std::function<void(std::uint64_t written)> onBodyWritten;

    // A way to ask this request to stop waiting for body bytes that do not come, for
    // another request that wants what it holds. Any thread may call it, at any time, also
    // after the request is over (it then does nothing): a wait for body bytes that has
    // seen none for the connection's release grace then ends the body, with released set
    // in the copy's result, and the connection closes after the answer. A body that keeps
    // coming is not cut. Empty for an exchange that cannot be asked.
    virtual std::function<void()> ReleaseRequester() { return {}; }

    virtual Task<boost::system::error_code> StartStreaming() = 0;
    virtual Task<boost::system::error_code> WriteBody(std::span<const char> data) = 0;
    virtual bool Streaming() const = 0;

    // The rest of the body must have arrived within total from now, else it ends as a
    // stalled body does: for requests that get a short budget, such as a login. A later
    // call can only shorten it.
    virtual void LimitBodyTime(std::chrono::milliseconds total) {}

    // The answer is sent without reading the rest of the body, and the connection is
    // closed after it: for a request nobody should be sending a body with (no session).
    virtual void SkipBody() {}
};

}  // namespace vandrel::httpd
