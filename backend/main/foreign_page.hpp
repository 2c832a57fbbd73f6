#pragma once
// Refuses state-changing API requests that a page of another site made a browser send
// (login cross-site request forgery: a foreign page logging the victim in as the
// attacker, or renaming and deleting with the victim's cookie).

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/router.hpp"

namespace vandrel::app {

// Whether the request came from a foreign page:
//  - with "Sec-Fetch-Site" (every current browser sends it): "same-origin" and "none"
//    (typed, bookmarked) are ours; "same-site" and "cross-site" only when the Origin is
//    allowed for CORS; any other value is foreign;
//  - without it, by "Origin": allowed for CORS, or the same as publicUrl's origin when
//    that is set, or else naming the request's own Host;
//  - with neither header (curl, tus clients, scripts): not foreign.
bool FromForeignPage(const httpd::Request& req, const std::vector<std::string>& corsOrigins,
                     std::string_view publicUrl);

// "https://Media.Example:443/up" -> "https://media.example"; "" when url has no
// scheme and host.
std::string OriginOf(std::string_view url);

// Answers 403 "forbidden" to a POST, PUT, PATCH or DELETE below /api/ from a foreign page.
httpd::Middleware refuseForeignPages(std::vector<std::string> corsOrigins, std::string publicUrl);

}  // namespace vandrel::app
