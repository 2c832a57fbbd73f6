#include "internal/session/session.hpp"

namespace vandrel::session {

Result<std::string> Sessions::SetSession(std::string_view username, std::string_view jfToken,
                                         Clock::time_point now) const {
    const Seconds issued = std::chrono::floor<std::chrono::seconds>(now);
    Claims c;
    c.Username = std::string(username);
    c.JFToken = std::string(jfToken);
    c.ExpiresAt = issued + kLifetime;
    c.IssuedAt = issued;
    if (key_.empty()) return MisconfiguredError("no session key");

    std::string cookie(kCookieName);
    cookie += '=';
    cookie += SignToken(c, key_);
    cookie += "; Path=/; HttpOnly";
    if (secure_) cookie += "; Secure";
    cookie += "; SameSite=Lax";
    return cookie;
}

std::string Sessions::ClearSession() const {
    // A browser ignores a Secure cookie sent over plain HTTP (localhost aside), so a
    // clearing cookie with Secure would leave an insecure session cookie in place.
    std::string cookie(kCookieName);
    cookie += "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly";
    if (secure_) cookie += "; Secure";
    cookie += "; SameSite=Lax";
    return cookie;
}

Result<Claims> Sessions::Verify(std::string_view token, Clock::time_point now) const {
    if (key_.empty()) return DeniedError("invalid session");
    return ParseToken(token, key_, now);
}

}  // namespace vandrel::session
