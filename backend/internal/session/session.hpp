#pragma once
// The session cookie and the device cookie, minted and read under the service's key. The
// server keeps no session state: everything travels in the signed token inside the cookie.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/result/result.hpp"
#include "internal/session/device.hpp"
#include "internal/session/token.hpp"

namespace vandrel::session {

inline constexpr std::string_view kCookieName = "vandrel_session";
inline constexpr std::chrono::seconds kLifetime{7 * 24 * 3600};

// The key the cookies are signed under and whether they carry Secure, from the settings
// (VANDREL_SESSION_KEY, VANDREL_COOKIE_INSECURE); fixed for the object's life. Without a
// key nothing is signed and no cookie is accepted.
class Sessions {
public:
    Sessions() = default;
    Sessions(std::string key, bool secure) : key_(std::move(key)), secure_(secure) {}

    // The Set-Cookie value carrying a new token for the user; an error without a key.
    Result<std::string> SetSession(std::string_view username, std::string_view jfToken,
                                   Clock::time_point now = Clock::now()) const;

    // The Set-Cookie value that makes the browser forget its session cookie; it carries
    // Secure exactly when the session cookie does.
    std::string ClearSession() const;

    // The claims of a session token (the cookie's value) signed under the key.
    Result<Claims> Verify(std::string_view token, Clock::time_point now = Clock::now()) const;

    // The Set-Cookie value carrying the device; nullopt without a key.
    std::optional<std::string> DeviceCookie(const Device& d) const;

    // The device of a cookie value, when it is signed under the key and well formed.
    std::optional<Device> ParseDevice(std::string_view value) const;

private:
    // A domain of its own, so that no other signed value of the service passes for a device.
    std::optional<std::string> DeviceMac(std::string_view payload) const;

    std::string key_;
    bool secure_ = true;
};

}  // namespace vandrel::session
