#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/httpd/connection.hpp"

namespace vandrel::httpd {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);

struct Outcome {
    std::string answer;  // all the client received until the server closed
    bool closed = false;
};

// Serves one connection for each of requests with handler, all at once; each client sends
// its request, then waits (never closing its side) until the server closes or ten seconds
// have passed. An exception that leaves a connection fails the test.
std::vector<Outcome> ServeEach(const Handler& handler, const std::vector<std::string>& requests,
                               ConnectionLimits limits = {}) {
    net::io_context io{1};
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    std::vector<Outcome> outs(requests.size());
    std::vector<tcp::socket> clients;
    clients.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        tcp::socket& client = clients.emplace_back(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        net::co_spawn(io, ServeConnection(std::move(server), handler, limits), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        net::co_spawn(
            io,
            [&client, &request = requests[i], &out = outs[i]]() -> Task<void> {
                co_await net::async_write(client, net::buffer(request), kAwait);
                char buf[16 * 1024];
                for (;;) {
                    auto [ec, n] = co_await client.async_read_some(net::buffer(buf), kAwait);
                    out.answer.append(buf, n);
                    if (ec) break;
                }
                out.closed = true;
                client.close();
            },
            net::detached);
    }
    io.run_for(10s);
    return outs;
}

Outcome ServeOne(const Handler& handler, const std::string& request, ConnectionLimits limits = {}) {
    return ServeEach(handler, {request}, limits)[0];
}

Handler Answer200() {
    return [](Exchange& ex) -> Task<void> {
        ex.res.status = 200;
        co_return;
    };
}

int StatusOf(const std::string& answer) {
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

TEST(Server, FieldsAroundBeastsFieldSizeNeverThrow) {
    // Beast's field container throws for a name or value of 64 KiB; the header limit must
    // answer before that, whatever the split between request line, name and value, and
    // it counts the whole block.
    std::vector<std::string> requests;
    for (std::size_t size = 65'400; size <= 65'560; size += 7) {
        const std::string value(size, 'v');
        for (const std::string& request :
             {"GET / HTTP/1.1\r\nX: " + value + "\r\n\r\n", "GET / HTTP/1.1\r\n" + value + ": x\r\n\r\n",
              "GET /" + value + " HTTP/1.1\r\nHost: x\r\n\r\n"}) {
            requests.push_back(request);
        }
    }
    // A header block of up to 64 KiB is served; the kept-alive connection then ends. The
    // connections wait out their idle limit together.
    const std::vector<Outcome> outs = ServeEach(Answer200(), requests, {1s, 100ms, 1s});
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::size_t size = requests[i].size();
        EXPECT_EQ(StatusOf(outs[i].answer), size > 64 * 1024 ? 431 : 200) << size;
        EXPECT_TRUE(outs[i].closed) << size;
    }
}

TEST(Server, TrailersAreBoundedAndNeverReachTheHeaders) {
    bool sawTrailer = false;
    const Handler readAll = [&](Exchange& ex) -> Task<void> {
        char buf[1024];
        for (;;) {
            const ReadResult r = co_await ex.ReadBody(buf);
            if (r.error || r.bytes == 0) break;
        }
        sawTrailer = ex.req.headers.Has("X-Trailer");
        ex.res.status = 200;
    };
    const std::string head =
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n";
    Outcome out = ServeOne(readAll, head + "X-Trailer: 1\r\n\r\n");
    EXPECT_EQ(StatusOf(out.answer), 200);
    EXPECT_FALSE(sawTrailer);
    for (std::size_t size = 65'400; size <= 65'560; size += 13) {
        out = ServeOne(readAll, head + "X-Trailer: " + std::string(size, 't') + "\r\n\r\n");
        // Well within the read buffer, a field is read and dropped; past the limit it is 431.
        if (size + 13 > 64 * 1024) {
            EXPECT_EQ(StatusOf(out.answer), 431) << size;
        } else if (size + 32 < 64 * 1024) {
            EXPECT_EQ(StatusOf(out.answer), 200) << size;
        }
        EXPECT_TRUE(out.closed);
    }
}

TEST(Server, CopyTellsWhenAChunkedBodyGoesOnPastTheLimit) {
    struct Case {
        std::string framing;  // header lines
        std::string body;
        std::uint64_t written;
        bool overrun;
        bool flushed;  // by CopyBodyToFileAndFlush: only a spliced body that fills the limit
    };
    const std::vector<Case> cases = {
        {"Transfer-Encoding: chunked", "5\r\nabcde\r\n0\r\n\r\n", 5, false, false},
        {"Transfer-Encoding: chunked", "2\r\nab\r\n3\r\ncde\r\n0\r\nX-T: 1\r\n\r\n", 5, false, false},
        {"Transfer-Encoding: chunked", "6\r\nabcdef\r\n0\r\n\r\n", 5, true, false},
        {"Transfer-Encoding: chunked", "5\r\nabcde\r\n1\r\nf\r\n0\r\n\r\n", 5, true, false},
        {"Transfer-Encoding: chunked", "3\r\nabc\r\n0\r\n\r\n", 3, false, false},
        {"Content-Length: 5", "abcde", 5, false, true},
        {"Content-Length: 3", "abc", 3, false, false},  // the body ends before the limit
    };
    for (const Case& c : cases) {
        for (const bool andFlush : {false, true}) {
            Exchange::CopyResult got;
            std::string file;
            const Handler copy = [&](Exchange& ex) -> Task<void> {
                const int fd = ::memfd_create("body", 0);
                if (andFlush) got = co_await ex.CopyBodyToFileAndFlush(fd, 5);
                else got = co_await ex.CopyBodyToFile(fd, 5);
                file.resize(16);
                file.resize(static_cast<std::size_t>(::pread(fd, file.data(), file.size(), 0)));
                ::close(fd);
                ex.res.status = 200;
            };
            const Outcome out =
                ServeOne(copy, "PUT / HTTP/1.1\r\nConnection: close\r\n" + c.framing + "\r\n\r\n" + c.body);
            const std::string what = c.body + (andFlush ? " (and flush)" : "");
            EXPECT_EQ(StatusOf(out.answer), 200) << what;
            EXPECT_EQ(got.written, c.written) << what;
            EXPECT_EQ(got.overrun, c.overrun) << what;
            EXPECT_EQ(got.flushed, andFlush && c.flushed) << what;
            EXPECT_EQ(got.flushErrno, 0) << what;
            EXPECT_FALSE(got.readError) << what << ": " << got.readError.message();
            EXPECT_EQ(file, std::string("abcde").substr(0, c.written)) << what;
        }
    }
}

TEST(Server, CopyAndFlushTellsAFlushThatFailed) {
    // A descriptor that cannot be flushed: the bytes are in, the flush's error is told.
    Exchange::CopyResult got;
    const Handler copy = [&](Exchange& ex) -> Task<void> {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        got = co_await ex.CopyBodyToFileAndFlush(fds[1], 5);
        ::close(fds[0]);
        ::close(fds[1]);
        ex.res.status = 200;
    };
    ServeOne(copy, "PUT / HTTP/1.1\r\nConnection: close\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(got.written, 5u);
    EXPECT_FALSE(got.flushed);
    EXPECT_EQ(got.flushErrno, EINVAL);
}

TEST(Server, WaitsOnTheClientEndAtTheirLimits) {
    ConnectionLimits limits{200ms, 200ms, 200ms};
    // A header that stops coming: 408, then the close.
    Outcome out = ServeOne(Answer200(), "GET / HTTP/1.1\r\nHost: x\r\n", limits);
    EXPECT_EQ(StatusOf(out.answer), 408);
    EXPECT_TRUE(out.closed);
    // Nothing at all: closed without a word.
    out = ServeOne(Answer200(), "", limits);
    EXPECT_EQ(out.answer, "");
    EXPECT_TRUE(out.closed);
    // An idle kept-alive connection: the answer, then the close.
    out = ServeOne(Answer200(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", limits);
    EXPECT_EQ(StatusOf(out.answer), 200);
    EXPECT_TRUE(out.closed);
    // A body that stops coming, by either copy.
    for (const std::string_view framing :
         {"Content-Length: 10\r\n\r\nabc", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}) {
        Exchange::CopyResult got;
        const Handler copy = [&](Exchange& ex) -> Task<void> {
            const int fd = ::memfd_create("body", 0);
            got = co_await ex.CopyBodyToFile(fd, 10);
            ::close(fd);
            ex.res.status = 200;
        };
        out = ServeOne(copy, "PATCH / HTTP/1.1\r\n" + std::string(framing), limits);
        EXPECT_EQ(got.written, 3u) << framing;
        EXPECT_EQ(got.readError, net::error::timed_out) << framing << ": " << got.readError.message();
        EXPECT_TRUE(out.closed) << framing;
    }
}

// A release request ends a body that has stopped coming once no byte has come for the
// grace, whichever copy reads it, and keeps what came; the connection then closes. The
// body's own limit (a minute) is far off.
TEST(Server, AReleaseRequestEndsAStalledBody) {
    ConnectionLimits limits;
    limits.releaseGrace = 50ms;
    struct Case {
        std::string framing;
        bool beforeTheBytes;  // asked before the copy starts, from another thread; else once 3 bytes are in
    };
    const std::vector<Case> cases = {{"Content-Length: 10\r\n\r\nabc", false},
                                     {"Content-Length: 10\r\n\r\nabc", true},
                                     {"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true}};
    for (const Case& c : cases) {
        Exchange::CopyResult got;
        std::string file;
        const Handler copy = [&](Exchange& ex) -> Task<void> {
            const int fd = ::memfd_create("body", 0);
            const std::function<void()> release = ex.ReleaseRequester();
            if (c.beforeTheBytes) {
                std::thread([&] { release(); }).join();
            } else {
                ex.onBodyWritten = [&](std::uint64_t written) {
                    if (written == 3) release();
                };
            }
            got = co_await ex.CopyBodyToFile(fd, 10);
            file.resize(16);
            file.resize(static_cast<std::size_t>(::pread(fd, file.data(), file.size(), 0)));
            ::close(fd);
            ex.res.status = 400;
        };
        const Outcome out = ServeOne(copy, "PATCH / HTTP/1.1\r\n" + c.framing, limits);
        EXPECT_TRUE(got.released) << c.framing;
        EXPECT_EQ(got.readError, net::error::interrupted) << c.framing << ": " << got.readError.message();
        EXPECT_EQ(got.written, 3u) << c.framing;
        EXPECT_EQ(file, "abc") << c.framing;
        EXPECT_TRUE(out.closed) << c.framing;
    }
}

// Serves one connection with handler while the client sends requests, each in two parts
// with a pause between them, and then reads until the server closes.
std::string ServeInParts(const Handler& handler, const std::vector<std::pair<std::string, std::string>>& requests,
                         std::chrono::milliseconds pause, ConnectionLimits limits) {
    net::io_context io{1};
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    net::co_spawn(io, ServeConnection(acceptor.accept(), handler, limits), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    std::string answer;
    net::co_spawn(
        io,
        [&]() -> Task<void> {
            net::steady_timer wait(io);
            for (const auto& [first, rest] : requests) {
                co_await net::async_write(client, net::buffer(first), kAwait);
                wait.expires_after(pause);
                co_await wait.async_wait(kAwait);
                co_await net::async_write(client, net::buffer(rest), kAwait);
            }
            client.shutdown(tcp::socket::shutdown_send);
            char buf[4096];
            for (;;) {
                auto [ec, n] = co_await client.async_read_some(net::buffer(buf), kAwait);
                answer.append(buf, n);
                if (ec) break;
            }
        },
        net::detached);
    io.run_for(10s);
    return answer;
}

const std::pair<std::string, std::string> kPatchInTwo = {"PATCH / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
                                                         "defghij"};

// A body whose bytes keep coming after a release request is not cut.
TEST(Server, AReleaseRequestLeavesABodyThatKeepsComing) {
    ConnectionLimits limits;
    limits.releaseGrace = 5s;  // the rest of the body comes far within it
    Exchange::CopyResult got;
    const Handler copy = [&](Exchange& ex) -> Task<void> {
        const int fd = ::memfd_create("body", 0);
        std::thread([release = ex.ReleaseRequester()] { release(); }).join();
        got = co_await ex.CopyBodyToFile(fd, 10);
        ::close(fd);
        ex.res.status = 204;
    };
    const std::string answer = ServeInParts(copy, {kPatchInTwo}, 10ms, limits);
    EXPECT_FALSE(got.released);
    EXPECT_FALSE(got.readError) << got.readError.message();
    EXPECT_EQ(got.written, 10u);
    EXPECT_EQ(StatusOf(answer), 204);
}

// A release request made for an earlier request of a connection, even one that comes
// while a later one waits, does not reach the later one.
TEST(Server, AReleaseRequestIsForItsOwnRequestAlone) {
    ConnectionLimits limits;
    limits.releaseGrace = 10ms;  // far shorter than the client's pause
    std::vector<Exchange::CopyResult> got;
    std::function<void()> earlier;
    const Handler copy = [&](Exchange& ex) -> Task<void> {
        const int fd = ::memfd_create("body", 0);
        if (earlier) earlier();
        else earlier = ex.ReleaseRequester();
        got.push_back(co_await ex.CopyBodyToFile(fd, 10));
        ::close(fd);
        ex.res.status = 204;
    };
    // The first request's bytes come in one piece, the second's with a pause.
    const std::string answer =
        ServeInParts(copy, {{kPatchInTwo.first + kPatchInTwo.second, ""}, kPatchInTwo}, 200ms, limits);
    ASSERT_EQ(got.size(), 2u) << answer;
    EXPECT_FALSE(got[1].released);
    EXPECT_EQ(got[1].written, 10u);
    EXPECT_NE(answer.find("HTTP/1.1 204", 10), std::string::npos) << "both requests answered: " << answer;
}

TEST(Server, TransferEncodingOtherThanChunkedIsRefused) {
    for (const std::string te :
         {"chunked, identity", "identity", "xchunked", "gzip, chunked", "chunked\r\nTransfer-Encoding: chunked"}) {
        const Outcome out = ServeOne(Answer200(), "POST / HTTP/1.1\r\nTransfer-Encoding: " + te + "\r\n\r\n0\r\n\r\n");
        EXPECT_EQ(StatusOf(out.answer), 400) << te;
        EXPECT_TRUE(out.closed) << te;
    }
    const Outcome out =
        ServeOne(Answer200(), "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(StatusOf(out.answer), 200);
}

}  // namespace
}  // namespace vandrel::httpd
