/*
 * Fills the response in place for both answer forms; sending it is left to the connection.
 */
#include "internal/httpd/responses.hpp"

#include <string>

namespace vandrel::httpd {

void Error(Response& res, std::string_view message, int status) {
    // A length set for an earlier body would not fit the new message.
    res.headers.Remove("Content-Length");
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.status = status;
    res.body.assign(message);
    res.body.push_back('\n');
}

void Json(Response& res, std::string_view jsonText) {
    res.body.assign(jsonText);
    res.body.push_back('\n');
}

}  // namespace vandrel::httpd
