/*
 * Answers one metrics scrape: the registry is gathered through httpd::Blocking, rendered as text,
 * compressed if the request allows it, and the final status is counted. Begin runs before
 * gathering and End after the response is filled, so a scrape reports itself as in progress but
 * not yet as served. HandlerMetrics registers its collector in the registry it is given, which
 * makes its own figures part of the scrape. The process-wide registry and its handler counters
 * live together in one object built on first use.
 */
#include "internal/metrics/handler.hpp"

#include <zlib.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "internal/httpd/blocking.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/metrics/process.hpp"
#include "internal/text/text.hpp"

namespace vandrel::metrics {
namespace {

constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Removes and returns the text before the next sep (all of it when there is none), trimmed.
std::string_view NextItem(std::string_view& list, char sep) {
    // Advances list past the separator. With no separator left, list becomes empty, which is what
    // ends the callers' loops.
    std::size_t at = list.find(sep);
    std::string_view item = list.substr(0, at);
    list = at == std::string_view::npos ? std::string_view() : list.substr(at + 1);
    return text::TrimSpace(item);
}

// The q-value among the parameters of one Accept-Encoding element, or nullopt when it
// is malformed.
std::optional<double> QValue(std::string_view params) {
    // An element without a q parameter counts as q=1. Other parameters are skipped, and a repeated
    // q overwrites the earlier one.
    double q = 1;
    while (!params.empty()) {
        std::string_view value = NextItem(params, ';');
        std::string_view name = NextItem(value, '=');
        if (!text::EqualFold(name, "q")) continue;
        std::string_view v = text::TrimSpace(value);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
        // The end check rejects trailing text, so "0.5x" is malformed, as is an empty value.
        if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return std::nullopt;
    }
    return q;
}

}  // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
    // Kept apart, and unset until seen, so that "gzip;q=0" can be told from gzip not being named
    // at all.
    std::optional<double> gzip, any;
    while (!acceptEncoding.empty()) {
        std::string_view params = NextItem(acceptEncoding, ',');
        std::string_view coding = NextItem(params, ';');
        std::optional<double> q = QValue(params);
        if (!q) continue;
        if (text::EqualFold(coding, "gzip") || text::EqualFold(coding, "x-gzip")) {
            // Repeated entries, and gzip beside x-gzip, keep the highest q-value.
            gzip = std::max(gzip.value_or(0), *q);
        } else if (coding == "*") {
            any = std::max(any.value_or(0), *q);
        }
    }
    // An explicit entry for gzip outranks the wildcard, even with q=0.
    return gzip ? *gzip > 0 : any.value_or(0) > 0;
}

std::optional<std::string> Gzip(std::string_view data) {
    z_stream zs{};
    // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its
    // own.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    // Sized for the worst case, so that the single Z_FINISH call below can complete; any result
    // but Z_STREAM_END counts as failure.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

HandlerMetrics::HandlerMetrics(Registry& registry) {
    // Seeded with 0 so that these codes appear from the first scrape; another status gets its
    // entry when End first sees it.
    for (const char* code : {"200", "500", "503"}) requests_[code] = 0;
    registry.Register([this]() -> Result<std::vector<Family>> { return Collect(); });
}

void HandlerMetrics::End(int status) {
    --inFlight_;
    // The gauge is atomic, but the map may gain a node here while Collect walks it on another
    // thread.
    std::lock_guard lock(mu_);
    ++requests_[std::to_string(status)];
}

std::vector<Family> HandlerMetrics::Collect() const {
    Family requests{
        "promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.", Type::kCounter, {}};
    {
        std::lock_guard lock(mu_);
        for (const auto& [code, n] : requests_) {
            requests.samples.push_back(Sample{{{"code", code}}, static_cast<double>(n)});
        }
    }
    Family inFlight{"promhttp_metric_handler_requests_in_flight",
                    "Current number of scrapes being served.",
                    Type::kGauge,
                    {Sample{{}, static_cast<double>(inFlight_.load())}}};
    return {std::move(requests), std::move(inFlight)};
}

httpd::Task<void> Serve(httpd::Exchange& ex, const Registry& registry, HandlerMetrics& own) {
    own.Begin();
    // Collectors read /proc, which blocks.
    Result<std::vector<Family>> gathered = co_await httpd::Blocking([&registry] { return registry.Gather(); });
    httpd::Response& res = ex.res;
    if (!gathered) {
        // The error body is plain text, so an encoding set earlier must not describe it.
        res.headers.Remove("Content-Encoding");
        httpd::Error(res, "An error has occurred while serving metrics:\n\n" + gathered.error().message, 500);
    } else {
        res.status = 200;
        res.headers.Set("Content-Type", kContentType);
        res.body = WriteText(*gathered);
        std::string accept;
        // Repeated header lines become one list: "deflate" and "gzip;q=0.8" give
        // "deflate,gzip;q=0.8,".
        for (std::string_view v : ex.req.headers.Values("Accept-Encoding")) accept.append(v).append(",");
        // If compression fails, the plain body set above is sent without Content-Encoding.
        if (std::optional<std::string> z = AcceptsGzip(accept) ? Gzip(res.body) : std::nullopt) {
            res.headers.Set("Content-Encoding", "gzip");
            res.body = std::move(*z);
        }
    }
    // Must follow the choice of status, since that is the code counted.
    own.End(res.status);
}

namespace {

// The process-wide registry with the handler's metrics in it.
struct ProcessMetrics {
    // Declared before own, whose constructor registers in it; members are built in this order.
    Registry registry;
    HandlerMetrics own{registry};

    ProcessMetrics() {
        registry.Register(CollectProcess);
        registry.Register(CollectRuntime);
    }
};

ProcessMetrics& Process() {
    // Built on the first call, so static counters in other source files can register before main.
    static ProcessMetrics metrics;
    return metrics;
}

}  // namespace

Registry& DefaultRegistry() { return Process().registry; }

httpd::Task<void> ServeMetrics(httpd::Exchange& ex) {
    ProcessMetrics& metrics = Process();
    co_await Serve(ex, metrics.registry, metrics.own);
}

}  // namespace vandrel::metrics
