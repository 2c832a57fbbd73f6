#pragma once
// The two answer forms of every handler.

#include <string_view>

#include "internal/httpd/exchange.hpp"

namespace vandrel::httpd {

// The plain-text error form: drops Content-Length, sets "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", writes the status and the message plus a line feed.
// Headers set earlier (CORS, cookies) stay.
void Error(Response& res, std::string_view message, int status);

// The JSON body form: no status and no content type are set (the type is sniffed from
// the body, giving text/plain), the body is the JSON text plus a line feed.
void Json(Response& res, std::string_view jsonText);

}  // namespace vandrel::httpd
