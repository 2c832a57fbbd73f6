#pragma once
// The /metrics endpoint: gathers a registry off the I/O thread and answers in the text
// exposition format, gzip-compressed when the client accepts it.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpd/exchange.hpp"
#include "internal/metrics/registry.hpp"

namespace vandrel::metrics {

// The handler's own metrics: scrapes by response status, and scrapes in progress.
class HandlerMetrics {
public:
    // Registers a collector over this object, which must outlive the registry's use.
    explicit HandlerMetrics(Registry& registry);

    void Begin() { ++inFlight_; }
    void End(int status);

private:
    std::vector<Family> Collect() const;

    std::atomic<std::int64_t> inFlight_{0};
    mutable std::mutex mu_;
    std::map<std::string, std::uint64_t> requests_;
};

// Answers one scrape of registry and counts it in own.
httpd::Task<void> Serve(httpd::Exchange& ex, const Registry& registry, HandlerMetrics& own);

// The metrics handler over the process-wide registry.
httpd::Task<void> ServeMetrics(httpd::Exchange& ex);

// True when an "Accept-Encoding" value admits gzip: named, or covered by "*", with a
// q-value above 0.
bool AcceptsGzip(std::string_view acceptEncoding);

// The gzip form of data, or nullopt when compression fails.
std::optional<std::string> Gzip(std::string_view data);

}  // namespace vandrel::metrics
