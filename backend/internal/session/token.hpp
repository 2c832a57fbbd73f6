#pragma once
// The session token: a JWT signed with HMAC, laid out as
// base64url(header) "." base64url(claims) "." base64url(signature), no padding.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.hpp"
#include "internal/text/base64.hpp"

namespace vandrel::session {

using Clock = std::chrono::system_clock;
using Seconds = std::chrono::sys_seconds;

// What a session carries. Members are written in this order; unset optional claims are
// left out of the token.
struct Claims {
    std::string Username;                              // "u"
    std::string JFToken;                               // "t"
    std::optional<std::string> Issuer;                 // "iss"
    std::optional<std::string> Subject;                // "sub"
    std::optional<std::vector<std::string>> Audience;  // "aud"
    std::optional<Seconds> ExpiresAt;                  // "exp"
    std::optional<Seconds> NotBefore;                  // "nbf"
    std::optional<Seconds> IssuedAt;                   // "iat"
    std::optional<std::string> ID;                     // "jti"
};

// The leading words of each kind of token failure; a colon, a space and a detail follow.
inline constexpr std::string_view kMalformed = "token is malformed";
inline constexpr std::string_view kUnverifiable = "token is unverifiable";
inline constexpr std::string_view kSignatureInvalid = "token signature is invalid";
inline constexpr std::string_view kInvalidClaims = "token has invalid claims";

// The segments' base64: URL-safe alphabet, no padding (text::Base64Decode refuses "="
// and any byte outside the alphabet, and drops leftover low bits of the last character).
inline std::string Base64URLEncode(std::string_view data) {
    return text::Base64Encode(data, text::Base64Alphabet::Url);
}
inline Result<std::string> Base64URLDecode(std::string_view s) {
    return text::Base64Decode(s, text::Base64Alphabet::Url);
}

// The payload JSON, compact.
std::string ClaimsJSON(const Claims& c);

// The raw MAC for "HS256", "HS384" or "HS512"; an error for any other name.
Result<std::string> HMACSign(std::string_view alg, std::string_view key, std::string_view message);

// A token with the header {"alg":"HS256","typ":"JWT"}.
std::string SignToken(const Claims& c, std::string_view key);

// Runs the token checks in order; the first failure ends them.
Result<Claims> ParseToken(std::string_view token, std::string_view key, Clock::time_point now);

}  // namespace vandrel::session
