/*
 * Decides from a request's headers whether another site's page caused it, and answers 403 when
 * such a request would change state below /api/. The middleware tests method and path first and
 * only then calls FromForeignPage. That function compares origins in the normal form made by
 * OriginOf and Authority, so letter case and a scheme's default port make no difference.
 */
#include "main/foreign_page.hpp"

#include <memory>

#include "internal/httpd/responses.hpp"
#include "internal/text/text.hpp"
#include "main/cors.hpp"

namespace vandrel::app {

namespace {

// host[:port] without the scheme's default port, in lower case.
std::string Authority(std::string_view scheme, std::string_view authority) {
    std::string a = text::AsciiLower(authority);
    // Only the scheme's own default port goes: "h:80" becomes "h" under http but stays "h:80"
    // under https.
    if (scheme == "http" && a.ends_with(":80")) a.resize(a.size() - 3);
    if (scheme == "https" && a.ends_with(":443")) a.resize(a.size() - 4);
    return a;
}

bool IsStateChanging(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

std::string OriginOf(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    const std::string scheme = text::AsciiLower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    // Without a path, query or fragment, find_first_of gives npos and substr keeps the whole rest.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty() || rest.find('@') != std::string_view::npos) return {};
    return scheme + "://" + Authority(scheme, rest);
}

bool FromForeignPage(const httpd::Request& req, const std::vector<std::string>& corsOrigins,
                     std::string_view publicUrl) {
    const std::string_view origin = req.headers.Get("Origin");
    if (const std::string* site = req.headers.Find("Sec-Fetch-Site")) {
        // When the header is present it decides alone; Host and publicUrl are not consulted.
        if (*site == "same-origin" || *site == "none") return false;
        if (*site == "same-site" || *site == "cross-site") return !OriginAllowed(origin, corsOrigins);
        return true;
    }
    // Tests presence, not content: an empty Origin goes on and ends as foreign, because OriginOf
    // gives "" for it.
    if (!req.headers.Has("Origin")) return false;
    if (OriginAllowed(origin, corsOrigins)) return false;
    const std::string own = OriginOf(origin);
    if (own.empty()) return true;
    // A publicUrl without scheme and host gives "", which never equals own, so each origin
    // reaching this line is then foreign.
    if (!publicUrl.empty()) return own != OriginOf(publicUrl);
    // Without a public URL the request's Host is the only name of this service we know;
    // the scheme cannot be checked, since a proxy may have ended TLS in front of us.
    const std::size_t sep = own.find("://");
    const std::string_view host = req.Host();
    return host.empty() || own.substr(sep + 3) != Authority(own.substr(0, sep), host);
}

httpd::Middleware refuseForeignPages(std::vector<std::string> corsOrigins, std::string publicUrl) {
    auto origins = std::make_shared<const std::vector<std::string>>(std::move(corsOrigins));
    auto pub = std::make_shared<const std::string>(std::move(publicUrl));
    return [origins, pub](httpd::Handler next) -> httpd::Handler {
        return [origins, pub, next = std::move(next)](httpd::Exchange& ex) -> httpd::Task<void> {
            if (IsStateChanging(ex.req.method) && httpd::RoutingPath(ex.req).starts_with("/api/") &&
                FromForeignPage(ex.req, *origins, *pub))
                co_return httpd::Error(ex.res, "forbidden", 403);
            co_await next(ex);
        };
    };
}

}  // namespace vandrel::app
