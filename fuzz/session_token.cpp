// The session checks: cookie header lines as a browser could send them, tokens of any
// shape, and tokens this service signs itself, which must verify to the same claims.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "internal/auth/auth.hpp"
#include "internal/session/session.hpp"
#include "internal/session/token.hpp"
#include "internal/text/text.hpp"

using namespace vandrel;
using session::Claims;
using session::Clock;

namespace {

// Each input is used twice: once raw, as newline-separated cookie header lines and as a single
// token, and once as a byte source from which claims are built and signed. A raw input may be
// refused, but whatever is accepted must satisfy the time rules. A signed token has a known right
// answer, so refusals are checked down to the error code and message. Key and clock are fixed, so
// a saved input replays the same way.
constexpr std::string_view kKey = "fuzz-session-key";
const session::Sessions kSessions(std::string(kKey), true);
// The half second shows that times are compared in whole seconds: the checks below floor this to
// 1'700'000'000.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(500);

bool ValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const text::Rune r = text::DecodeRune(s, i);
        if (!r.valid) return false;
        i += static_cast<std::size_t>(r.size);
    }
    return true;
}

// Compares optionals as such, so an absent field differs from a present but empty one.
bool Same(const Claims& a, const Claims& b) {
    const auto fields = [](const Claims& c) {
        return std::tie(c.Username, c.JFToken, c.Issuer, c.Subject, c.Audience, c.ExpiresAt, c.NotBefore, c.IssuedAt,
                        c.ID);
    };
    return fields(a) == fields(b);
}

bool AllTextValid(const Claims& c) {
    const auto opt = [](const std::optional<std::string>& s) { return !s || ValidUtf8(*s); };
    if (!ValidUtf8(c.Username) || !ValidUtf8(c.JFToken) || !opt(c.Issuer) || !opt(c.Subject) || !opt(c.ID))
        return false;
    if (c.Audience)
        for (const auto& a : *c.Audience)
            if (!ValidUtf8(a)) return false;
    return true;
}

// Expiry is exclusive and not-before inclusive: at second 1'700'000'000 an ExpiresAt of that value
// has already failed, while a NotBefore of that value holds. IssuedAt is left out, so a token
// issued in the future must still be accepted.
bool TimesHold(const Claims& c, Clock::time_point now) {
    const auto sec = std::chrono::floor<std::chrono::seconds>(now);
    return (!c.ExpiresAt || sec < *c.ExpiresAt) && (!c.NotBefore || sec >= *c.NotBefore);
}

// The views point into s, which must outlive them. Empty input gives one empty line, and "a\n"
// gives "a" and an empty line.
std::vector<std::string_view> Lines(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        s.remove_prefix(nl + 1);
    }
}

void CheckCookieHeaders(std::string_view input) {
    const auto lines = Lines(input);
    if (const auto cookie = auth::SessionCookie(lines)) {
        for (unsigned char c : *cookie) FUZZ_CHECK(c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\');
    }
    const auto user = auth::CurrentUser(kSessions, lines, kNow);
    if (user) FUZZ_CHECK(TimesHold(*user, kNow));
}

void CheckAnyToken(std::string_view input) {
    const auto claims = session::ParseToken(input, kKey, kNow);
    if (!claims) return;
    FUZZ_CHECK(TimesHold(*claims, kNow));
    // An accepted token carries a MAC under this key, so no other key takes it.
    FUZZ_CHECK(!session::ParseToken(input, "another key", kNow));
}

std::optional<std::string> MaybeText(FuzzedDataProvider& p) {
    if (!p.ConsumeBool()) return std::nullopt;
    return p.ConsumeRandomLengthString(40);
}

// The near branch gives 1'699'999'997 to 1'700'000'003: as an expiry only the top three values
// pass, as a not-before only the lower four.
std::optional<session::Seconds> MaybeTime(FuzzedDataProvider& p) {
    if (!p.ConsumeBool()) return std::nullopt;
    // Mostly near now, so that both sides of each time check are reached.
    const std::int64_t s = p.ConsumeBool() ? 1'700'000'000 + p.ConsumeIntegralInRange<std::int64_t>(-3, 3)
                                           : p.ConsumeIntegral<std::int64_t>();
    return session::Seconds(std::chrono::seconds(s));
}

// The order of the Consume calls decides which bytes feed which field, so reordering them changes
// what saved inputs mean. When the bytes run out, strings come back empty and optional fields
// absent.
void CheckSignedToken(FuzzedDataProvider& p) {
    Claims c;
    c.Username = p.ConsumeRandomLengthString(40);
    c.JFToken = p.ConsumeRandomLengthString(40);
    c.Issuer = MaybeText(p);
    c.Subject = MaybeText(p);
    if (p.ConsumeBool()) {
        // Engaged before the loop, so a count of 0 gives an empty list rather than no audience.
        c.Audience.emplace();
        for (int n = p.ConsumeIntegralInRange(0, 3); n > 0; --n) c.Audience->push_back(p.ConsumeRandomLengthString(20));
    }
    c.ExpiresAt = MaybeTime(p);
    c.NotBefore = MaybeTime(p);
    c.IssuedAt = MaybeTime(p);
    c.ID = MaybeText(p);

    const std::string token = session::SignToken(c, kKey);
    const auto parsed = session::ParseToken(token, kKey, kNow);
    if (!TimesHold(c, kNow)) {
        FUZZ_CHECK(!parsed && parsed.error().code == Code::Denied &&
                   parsed.error().message.starts_with(session::kInvalidClaims));
        return;
    }
    FUZZ_CHECK(parsed);
    // The writer turns invalid UTF-8 into U+FFFD, so only valid text comes back as it was.
    if (AllTextValid(c)) FUZZ_CHECK(Same(*parsed, c));

    const std::string header = "a=b; " + std::string(session::kCookieName) + "=" + token;
    // Compared with the parsed claims, not with c, because signing may have replaced invalid
    // UTF-8. The a=b pair makes the lookup skip past another cookie first.
    const auto user = auth::CurrentUser(kSessions, {std::string_view(header)}, kNow);
    FUZZ_CHECK(user && Same(*user, *parsed));

    const auto forged = session::ParseToken(token, "another key", kNow);
    FUZZ_CHECK(!forged && forged.error().code == Code::Denied &&
               forged.error().message.starts_with(session::kSignatureInvalid));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckCookieHeaders(input);
    CheckAnyToken(input);
    FuzzedDataProvider provider(data, size);
    CheckSignedToken(provider);
    return 0;
}
