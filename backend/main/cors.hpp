#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/router.hpp"

namespace vandrel::app {

// Whether origin is one of allowedOrigins (or the list holds "*"). The origin "null"
// (sandboxed frames, local files, some redirects) is never allowed: any page can send it.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowedOrigins);

// Ends every OPTIONS request with 204, and tells an allowed origin (OriginAllowed, by
// the request's first Origin) what a cross-origin tus client needs: the origin itself
// with credentials, the methods, the header lists and how long a preflight may be
// cached. Any other request gets no CORS header at all, so that no other site can act
// with a user's cookie or read an answer. With a non-empty list every answer depends on
// the Origin, so every answer says "Vary: Origin".
httpd::Middleware corsForTus(std::vector<std::string> allowedOrigins);

}  // namespace vandrel::app
