#include "main/cors.hpp"

#include <algorithm>
#include <memory>

namespace vandrel::app {

httpd::Middleware corsForTus(std::vector<std::string> allowedOrigins) {
    auto allowed = std::make_shared<const std::vector<std::string>>(std::move(allowedOrigins));
    return [allowed](httpd::Handler next) -> httpd::Handler {
        return [allowed, next = std::move(next)](httpd::Exchange& ex) -> httpd::Task<void> {
            const std::string_view origin = ex.req.headers.Get("Origin");
            const bool permitted = !origin.empty() && std::any_of(allowed->begin(), allowed->end(), [&](const auto& o) {
                return o == "*" || o == origin;
            });
            auto& h = ex.res.headers;
            h.Set("Access-Control-Allow-Origin", permitted ? origin : std::string_view());
            h.Set("Access-Control-Allow-Credentials", "true");
            h.Set("Access-Control-Allow-Headers",
                  "Content-Type, Tus-Resumable, Upload-Length, Upload-Metadata, Upload-Offset, X-Requested-With");
            h.Set("Access-Control-Expose-Headers", "Location, Upload-Offset, Upload-Length, Tus-Resumable");
            if (ex.req.method == "OPTIONS") {
                ex.res.status = 204;
                co_return;
            }
            co_await next(ex);
        };
    };
}

}  // namespace vandrel::app
