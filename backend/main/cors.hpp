#pragma once

#include <string>
#include <vector>

#include "internal/httpd/router.hpp"

namespace vandrel::app {

// Sets the CORS headers on every answer and ends every OPTIONS request with 204.
// "Access-Control-Allow-Origin" names the request's first Origin only when that origin
// is in allowedOrigins (or the list holds "*"); otherwise it is sent empty, so that no
// other site can act with a user's cookie.
httpd::Middleware corsForTus(std::vector<std::string> allowedOrigins);

}  // namespace vandrel::app
