/*
 * Wraps a handler so that one line is logged before it runs and one after, tied together by a
 * shared stamp. Headers are filtered, grouped and redacted before they reach the log.
 */
#include "main/trace.hpp"

#include <chrono>

#include "internal/text/text.hpp"

namespace vandrel::app {

debuglog::HeaderSet TraceHeaders(const httpd::Request& req) {
    debuglog::HeaderSet set;
    for (const auto& h : req.headers.All()) {
        if (text::EqualFold(h.name, "Host") || text::EqualFold(h.name, "Transfer-Encoding")) continue;
        // Headers whose names differ only in case share one entry, which collects their values.
        set[httpd::CanonicalName(h.name)].push_back(h.value);
    }
    return set;
}

httpd::Handler requestTrace(const debuglog::Log& log, httpd::Handler next) {
    // The coroutine reads log and next from this closure, so the handler must outlive the tasks it
    // returns.
    return [log, next = std::move(next)](httpd::Exchange& ex) -> httpd::Task<void> {
        const auto id =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // Copied now: the handler may change nothing of the request, but the lines must
        // show what arrived.
        const std::string method = ex.req.method;
        const std::string path = ex.req.path;
        log.Logf(">> {} {} {} {}", id, method, path,
                 debuglog::FormatHeaderSet(debuglog::RedactHeaders(TraceHeaders(ex.req))));
        loggingRW rw(ex.res);
        // Elapsed time uses the steady clock, as a change of the system time would distort it.
        const auto start = std::chrono::steady_clock::now();
        co_await next(ex);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        log.Logf("<< {} {} {} {} {}", id, method, path, rw.Status(), debuglog::FormatDuration(elapsed));
    };
}

}  // namespace vandrel::app
