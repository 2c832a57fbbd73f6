#include "internal/session/session.hpp"

namespace vandrel::session {

Result<std::string> SetSession(std::string_view username, std::string_view jfToken, Clock::time_point now) {
    const Seconds issued = std::chrono::floor<std::chrono::seconds>(now);
    Claims c;
    c.Username = std::string(username);
    c.JFToken = std::string(jfToken);
    c.ExpiresAt = issued + kLifetime;
    c.IssuedAt = issued;
    if (sessionKey.empty()) return MakeError("no session key");

    std::string cookie(kCookieName);
    cookie += '=';
    cookie += SignToken(c, sessionKey);
    cookie += "; Path=/; HttpOnly";
    if (cookieSecure) cookie += "; Secure";
    cookie += "; SameSite=Lax";
    return cookie;
}

std::string ClearSession() {
    // A browser ignores a Secure cookie sent over plain HTTP (localhost aside), so a
    // clearing cookie with Secure would leave an insecure session cookie in place.
    std::string cookie(kCookieName);
    cookie += "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly";
    if (cookieSecure) cookie += "; Secure";
    cookie += "; SameSite=Lax";
    return cookie;
}

}  // namespace vandrel::session
