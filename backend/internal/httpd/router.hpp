#pragma once
// Routes requests by the method text as sent and the path: fixed paths match exactly,
// mounts take a prefix and everything below it, and the catch-all takes the rest.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/exchange.hpp"

namespace vandrel::httpd {

using Handler = std::function<Task<void>(Exchange&)>;
using Middleware = std::function<Handler(Handler next)>;

// The nine methods the router knows, compared byte for byte.
inline constexpr std::array<std::string_view, 9> kKnownMethods = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                                  "PATCH",   "POST",   "PUT", "TRACE"};
bool IsKnownMethod(std::string_view method);

// The path a request is routed on: the decoded path, or the path as sent when decoding
// would change its structure (an escaped "/"); "" counts as "/".
std::string RoutingPath(const Request& req);

class Router {
public:
    // Middleware runs before the routes, in the order added, for every request.
    void Use(Middleware m);
    // A fixed path for one method; method "*" means each of the nine.
    void Handle(std::string_view method, std::string path, Handler h);
    // prefix itself, prefix + "/" and every path below prefix + "/", for every method.
    void Mount(std::string prefix, Handler h);
    // Every request that nothing else takes.
    void CatchAll(Handler h);

    // The handler that serves every request: the middleware, then unknown methods answer
    // 405 with an empty body, then the match. The router must outlive it.
    Handler Build() const;

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    struct MountPoint {
        std::string prefix;
        Handler handler;
    };
    const Handler* Match(std::string_view method, std::string_view path) const;

    std::vector<Middleware> middleware_;
    std::vector<Route> routes_;
    std::vector<MountPoint> mounts_;
    Handler catchAll_;
};

}  // namespace vandrel::httpd
