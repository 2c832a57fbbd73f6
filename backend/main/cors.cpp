#include "main/cors.hpp"

#include <algorithm>
#include <memory>

namespace vandrel::app {

namespace {

// What a cross-origin tus client sends and reads: the basic tus headers, parallel
// uploads (Upload-Concat), deferred lengths, request ids, a POST standing for PATCH
// (overridePatchMethod), the expiry and the version a 412 names.
constexpr std::string_view kAllowHeadersForOrigin =
    "Content-Type, Tus-Resumable, Upload-Length, Upload-Metadata, Upload-Offset, X-Requested-With, "
    "Upload-Concat, Upload-Defer-Length, X-Request-ID, X-HTTP-Method-Override";
constexpr std::string_view kExposeHeadersForOrigin =
    "Location, Upload-Offset, Upload-Length, Tus-Resumable, Upload-Metadata, Upload-Concat, Upload-Defer-Length, "
    "Upload-Expires, Tus-Version";
constexpr std::string_view kAllowMethods = "POST, GET, HEAD, PATCH, DELETE, OPTIONS";
// Chromium caps the cache at two hours.
constexpr std::string_view kMaxAge = "7200";

}  // namespace

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowedOrigins) {
    if (origin.empty() || origin == "null") return false;
    return std::any_of(allowedOrigins.begin(), allowedOrigins.end(),
                       [&](const auto& o) { return o == "*" || o == origin; });
}

httpd::Middleware corsForTus(std::vector<std::string> allowedOrigins) {
    auto allowed = std::make_shared<const std::vector<std::string>>(std::move(allowedOrigins));
    return [allowed](httpd::Handler next) -> httpd::Handler {
        return [allowed, next = std::move(next)](httpd::Exchange& ex) -> httpd::Task<void> {
            // Only a listed origin is told anything: to every other page (and to all of
            // them when none is listed) the answers carry no CORS header, so the browser
            // keeps them from it.
            auto& h = ex.res.headers;
            if (!allowed->empty()) {
                h.Add("Vary", "Origin");
                const std::string_view origin = ex.req.headers.Get("Origin");
                if (OriginAllowed(origin, *allowed)) {
                    h.Set("Access-Control-Allow-Origin", origin);
                    h.Set("Access-Control-Allow-Credentials", "true");
                    h.Set("Access-Control-Allow-Headers", kAllowHeadersForOrigin);
                    h.Set("Access-Control-Expose-Headers", kExposeHeadersForOrigin);
                    h.Set("Access-Control-Allow-Methods", kAllowMethods);
                    h.Set("Access-Control-Max-Age", kMaxAge);
                }
            }
            if (ex.req.method == "OPTIONS") {
                ex.res.status = 204;
                co_return;
            }
            co_await next(ex);
        };
    };
}

}  // namespace vandrel::app
