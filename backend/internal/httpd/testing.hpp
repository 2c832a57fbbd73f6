#pragma once
// For unit tests of handlers: an exchange without a connection, and a way to run a
// handler's coroutine to its end.

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/httpd/exchange.hpp"

namespace vandrel::httpd::testing {

// A request without a body whose answer stays in res.
class FakeExchange : public Exchange {
public:
    Task<ReadResult> ReadBody(std::span<char>) override { co_return ReadResult{}; }
    Task<CopyResult> CopyBodyToFile(int, std::optional<std::uint64_t>) override { co_return CopyResult{}; }
    Task<boost::system::error_code> StartStreaming() override { co_return boost::system::error_code{}; }
    Task<boost::system::error_code> WriteBody(std::span<const char>) override { co_return boost::system::error_code{}; }
    bool Streaming() const override { return false; }
};

inline void RunTask(Task<void> task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

}  // namespace vandrel::httpd::testing
