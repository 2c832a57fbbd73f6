#pragma once
// Where the server reports the failures that ended a connection, or the accept loop's or
// an event loop's turn: exceptions that no handler caught.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace vandrel::httpd {

// Failures are reported at most once a second, with the count of those left out.
class FailureLog {
public:
    explicit FailureLog(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

    // Thread-safe.
    void Report(std::string_view what, std::exception_ptr e);

private:
    using Clock = std::chrono::steady_clock;

    std::function<void(const std::string&)> log_;
    std::atomic<Clock::rep> last_{0};
    std::atomic<unsigned> left_{0};
};

}  // namespace vandrel::httpd
