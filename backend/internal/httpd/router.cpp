/*
 * Picks a handler by method and path and wraps that choice in middleware. Registration fills the
 * lists, and Build folds the middleware around a lambda that looks up the route anew for each
 * request. Routes added after Build are therefore found, while middleware added later is not.
 */
#include "internal/httpd/router.hpp"

#include <algorithm>

namespace vandrel::httpd {

bool IsKnownMethod(std::string_view method) {
    return std::find(kKnownMethods.begin(), kKnownMethods.end(), method) != kKnownMethods.end();
}

std::string RoutingPath(const Request& req) {
    // An escaped "/" would turn into a separator when decoded; route on the path as sent.
    const bool escapedSlash =
        req.rawPath.find("%2F") != std::string::npos || req.rawPath.find("%2f") != std::string::npos;
    std::string path = escapedSlash ? req.rawPath : req.path;
    if (path.empty()) path = "/";
    return path;
}

void Router::Use(Middleware m) { middleware_.push_back(std::move(m)); }

void Router::Handle(std::string_view method, std::string path, Handler h) {
    routes_.push_back(Route{std::string(method), std::move(path), std::move(h)});
}

void Router::Mount(std::string prefix, Handler h) { mounts_.push_back(MountPoint{std::move(prefix), std::move(h)}); }

void Router::CatchAll(Handler h) { catchAll_ = std::move(h); }

const Handler* Router::Match(std::string_view method, std::string_view path) const {
    // Fixed paths come before mounts and the catch-all, whatever the order of registration; within
    // a list the first match wins.
    for (const auto& r : routes_)
        if (r.path == path && (r.method == "*" || r.method == method)) return &r.handler;
    for (const auto& m : mounts_) {
        if (path == m.prefix) return &m.handler;
        // "/tusx" starts with the mount "/tus" but has "x" where "/" is needed, so it falls
        // through.
        if (path.size() > m.prefix.size() && path.starts_with(m.prefix) && path[m.prefix.size()] == '/')
            return &m.handler;
    }
    return catchAll_ ? &catchAll_ : nullptr;
}

Handler Router::Build() const {
    // The middleware wraps the routing, so its headers are on every answer, 405 included.
    Handler handler = [this](Exchange& ex) -> Task<void> {
        if (!IsKnownMethod(ex.req.method)) {
            ex.res.status = 405;
            co_return;
        }
        if (const Handler* h = Match(ex.req.method, RoutingPath(ex.req))) co_await (*h)(ex);
    };
    // Wrapping from last to first puts the first one added outermost: with a and b, b wraps the
    // routing and a wraps b.
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) handler = (*it)(std::move(handler));
    return handler;
}

}  // namespace vandrel::httpd
