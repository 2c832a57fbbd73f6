#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/router.hpp"

namespace vandrel::app {

// Whether origin is one of allowedOrigins (or the list holds "*"). The origin "null"
// (sandboxed frames, local files, some redirects) is never allowed: any page can send it.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowedOrigins);

// Sets the CORS headers on every answer and ends every OPTIONS request with 204.
// "Access-Control-Allow-Origin" names the request's first Origin only when OriginAllowed;
// otherwise it is sent empty, so that no other site can act with a user's cookie. Only an
// allowed origin is told the methods, the full header lists a tus client needs and how
// long a preflight may be cached. With a non-empty list every answer depends on the
// Origin, so every answer says "Vary: Origin".
httpd::Middleware corsForTus(std::vector<std::string> allowedOrigins);

}  // namespace vandrel::app
