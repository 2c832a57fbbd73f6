/*
 * Finds the session cookie among raw Cookie header values and has the sessions verify it.
 * NamedCookie splits each value at semicolons and returns the first cookie whose name matches and
 * whose value is acceptable. CurrentUser passes that one value to Verify and tries no other if it
 * is refused.
 */
#include "internal/auth/auth.hpp"

namespace vandrel::auth {

namespace {

// Only the ASCII white space that HTTP allows around cookie pairs.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    const std::size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool validValueByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\'; }

std::optional<std::string_view> cookieValue(std::string_view v) {
    // A lone double quote is too short to be a pair, so it stays and is refused below.
    if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    for (unsigned char c : v) {
        if (!validValueByte(c)) return std::nullopt;
    }
    return v;
}

}  // namespace

std::optional<std::string> SessionCookie(const std::vector<std::string_view>& cookieHeaderValues) {
    return NamedCookie(cookieHeaderValues, session::kCookieName);
}

std::optional<std::string> NamedCookie(const std::vector<std::string_view>& cookieHeaderValues, std::string_view name) {
    for (std::string_view line : cookieHeaderValues) {
        while (!line.empty()) {
            const std::size_t semi = line.find(';');
            const std::string_view part = trim(line.substr(0, semi));
            // Advanced before any continue, so each pass uses up one part and the loop ends.
            line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
            const std::size_t eq = part.find('=');
            // A part without "=" is all name and gets an empty value. Otherwise the first "="
            // divides, so a value may itself contain "=".
            if (trim(part.substr(0, eq)) != name) continue;
            const auto value = cookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
            // An unacceptable value does not end the search: a later cookie of the same name can
            // still be returned.
            if (value) return std::string(*value);
        }
    }
    return std::nullopt;
}

Result<Claims> CurrentUser(const session::Sessions& sessions, const std::vector<std::string_view>& cookieHeaderValues,
                           session::Clock::time_point now) {
    const auto token = SessionCookie(cookieHeaderValues);
    if (!token) return DeniedError("named cookie not present");
    return sessions.Verify(*token, now);
}

}  // namespace vandrel::auth
