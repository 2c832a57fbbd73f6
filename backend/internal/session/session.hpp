#pragma once
// The session cookie and the process-wide values it depends on. The server keeps no
// session state: everything travels in the signed token inside the cookie.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/result/result.hpp"
#include "internal/session/token.hpp"

namespace vandrel::session {

// Set once from the settings before serving, only read afterwards.
inline std::string sessionKey;
inline bool cookieSecure = true;

inline constexpr std::string_view kCookieName = "vandrel_session";
inline constexpr std::chrono::seconds kLifetime{7 * 24 * 3600};

// The Set-Cookie value carrying a new token for the user; an error when sessionKey is
// empty.
Result<std::string> SetSession(std::string_view username, std::string_view jfToken,
                               Clock::time_point now = Clock::now());

// The Set-Cookie value that makes the browser forget its session cookie; it carries
// Secure exactly when the session cookie does.
std::string ClearSession();

}  // namespace vandrel::session
