/*
 * Turns an exception into one log line, at most one a second, and counts the others for the next
 * line.
 */
#include "internal/httpd/failure_log.hpp"

#include <stdexcept>

namespace vandrel::httpd {

void FailureLog::Report(std::string_view what, std::exception_ptr e) {
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        text = x.what();
    } catch (...) {}
    const auto now = Clock::now().time_since_epoch().count();
    auto last = last_.load();
    if (last != 0 && now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds{1}).count()) {
        ++left_;
        return;
    }
    // Threads that read the same last_ race here: one logs, the others add themselves to left_.
    if (!last_.compare_exchange_strong(last, now)) {
        ++left_;
        return;
    }
    const unsigned left = left_.exchange(0);
    if (log_) log_(std::string(what) + ": " + text + (left ? " (and " + std::to_string(left) + " more)" : ""));
}

}  // namespace vandrel::httpd
