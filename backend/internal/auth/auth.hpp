#pragma once
// Who the request is: the claims of the session cookie it carries. Reads only "Cookie"
// header values, so callers that kept just the headers of an earlier request can ask too.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.hpp"
#include "internal/session/session.hpp"
#include "internal/session/token.hpp"

namespace vandrel::auth {

// The token layout owns the record, so it is declared with the token and named here.
using Claims = session::Claims;

// The value of the first usable cookie of that name among all Cookie header values. One
// pair of enclosing double quotes is removed; a value holding a byte outside printable
// ASCII, a double quote, a semicolon or a backslash counts as absent.
std::optional<std::string> NamedCookie(const std::vector<std::string_view>& cookieHeaderValues, std::string_view name);
// NamedCookie of "vandrel_session".
std::optional<std::string> SessionCookie(const std::vector<std::string_view>& cookieHeaderValues);

// The verified claims of the session cookie, checked under the sessions' key.
Result<Claims> CurrentUser(const session::Sessions& sessions, const std::vector<std::string_view>& cookieHeaderValues,
                           session::Clock::time_point now = session::Clock::now());

}  // namespace vandrel::auth
