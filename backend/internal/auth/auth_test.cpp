/*
 * Tests which cookie is picked from the Cookie headers and what becomes of its token. The table of
 * cases covers the choice alone, through SessionCookie. The CurrentUserTest cases issue a real
 * cookie with SetSession, send it back as a browser would and check the claims or the error. Times
 * are passed in explicitly, so no result depends on the clock of the machine.
 */
#include "internal/auth/auth.hpp"

#include <gtest/gtest.h>

#include "internal/session/session.hpp"

namespace vandrel::auth {
namespace {

using std::chrono::seconds;
using Views = std::vector<std::string_view>;

// One header situation: each entry of lines is a separate Cookie header value. A want of nullopt
// means no usable cookie, which differs from "", a cookie that is present with an empty value.
struct CookieCase {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
};

// GoogleTest finds this by overload and shows the case's name in its messages instead of a dump of
// bytes.
void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

class SessionCookieSelection : public testing::TestWithParam<CookieCase> {};

TEST_P(SessionCookieSelection, FirstUsable) {
    const auto& c = GetParam();
    // The views point into the strings of the parameter, which outlives the call.
    EXPECT_EQ(SessionCookie(Views(c.lines.begin(), c.lines.end())), c.want);
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and hold only characters GoogleTest accepts there, which rules out spaces. The skipped cases
// come in two kinds: with a good cookie after the bad one the search goes on and finds it, and
// without one the result is nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionCookieSelection,
    testing::Values(
        CookieCase{"NoHeader", {}, std::nullopt}, CookieCase{"Alone", {"vandrel_session=abc"}, "abc"},
        CookieCase{"AmongOthers", {"a=1; vandrel_session=abc; b=2"}, "abc"},
        CookieCase{"TrailingSemicolon", {"vandrel_session=abc;"}, "abc"},
        CookieCase{"Quoted", {R"(vandrel_session="abc")"}, "abc"},
        CookieCase{"QuotedEmpty", {R"(vandrel_session="")"}, ""}, CookieCase{"Empty", {"vandrel_session="}, ""},
        CookieCase{"SpaceIsPrintable", {"vandrel_session=a b"}, "a b"},
        CookieCase{"OpenQuoteSkipped", {R"(vandrel_session="abc)"}, std::nullopt},
        CookieCase{"InnerQuoteSkipped", {R"(vandrel_session=a"b)"}, std::nullopt},
        CookieCase{"BackslashSkipped", {R"(vandrel_session=a\b; vandrel_session=good)"}, "good"},
        CookieCase{"NonASCIISkipped", {"vandrel_session=\xc3\xa9; vandrel_session=good"}, "good"},
        CookieCase{"TabSkipped", {"vandrel_session=a\tb"}, std::nullopt},
        CookieCase{"NameIsExact", {"Vandrel_session=abc; vandrel_sessionx=abc; x_vandrel_session=abc"}, std::nullopt},
        CookieCase{"FirstOfTwoInOneLine", {"vandrel_session=first; vandrel_session=second"}, "first"},
        CookieCase{"FirstOfTwoLines", {"vandrel_session=first", "vandrel_session=second"}, "first"},
        CookieCase{"SecondLine", {"x=1", "vandrel_session=second"}, "second"}),
    [](const auto& tested) { return tested.param.name; });

class CurrentUserTest : public testing::Test {
protected:
    std::string cookieFor(std::string_view username, session::Clock::time_point at) const {
        auto set = sessions.SetSession(username, "jf-token", at);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a function that returns a string.
        EXPECT_TRUE(set.ok());
        // The Set-Cookie value starts with the name=value pair the browser sends back.
        return set->substr(0, set->find(';'));
    }

    const session::Sessions sessions{"s3cret", true};
    const session::Clock::time_point now = session::Clock::time_point(seconds(1'700'000'000));
};

TEST_F(CurrentUserTest, NamesComeBackUnchanged) {
    // The last two names hold bytes that a cookie value may not contain, so their return shows
    // that the token carries them in a form that passes NamedCookie's check.
    for (std::string name : {"alice", "a<b&c>d", "Zoë Ångström", "東京"}) {
        const std::string line = "theme=dark; " + cookieFor(name, now);
        auto r = CurrentUser(sessions, {line}, now + seconds(60));
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->Username, name);
        EXPECT_EQ(r->JFToken, "jf-token");
        EXPECT_EQ(r->IssuedAt, session::Seconds(seconds(1'700'000'000)));
        // 604800 seconds is 7 days of 86400, counted from the time of issue and not from the time
        // of the check, which is 60 seconds later.
        EXPECT_EQ(r->ExpiresAt, session::Seconds(seconds(1'700'000'000 + 604800)));
    }
}

TEST_F(CurrentUserTest, ValidForSevenDaysLessOneSecond) {
    const std::string line = cookieFor("alice", now);
    EXPECT_TRUE(CurrentUser(sessions, {line}, now + session::kLifetime - seconds(1)).ok());
    // The end is exclusive: one second before issue time plus kLifetime the token still passes,
    // and at exactly that moment it has expired.
    auto r = CurrentUser(sessions, {line}, now + session::kLifetime);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "token has invalid claims: token is expired");
}

TEST_F(CurrentUserTest, NoCookie) {
    auto r = CurrentUser(sessions, {"other=1"}, now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "named cookie not present");
    EXPECT_EQ(r.error().code, Code::Denied);
    EXPECT_FALSE(CurrentUser(sessions, {}, now).ok());
}

TEST_F(CurrentUserTest, EmptyKeyRefusesEveryCookie) {
    const std::string line = cookieFor("alice", now);
    auto r = CurrentUser(session::Sessions{}, {line}, now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid session");
}

TEST_F(CurrentUserTest, OnlyTheFirstSessionCookieCounts) {
    const std::string good = cookieFor("alice", now);
    // x.y.z contains only allowed bytes, so the cookie search accepts it and stops there. It fails
    // later, in Verify, and the good cookie behind it is never tried. This differs from a value
    // with a forbidden byte, which the search skips.
    auto badFirst = CurrentUser(sessions, {"vandrel_session=x.y.z; " + good}, now);
    ASSERT_FALSE(badFirst.ok());
    EXPECT_TRUE(badFirst.error().message.starts_with("token is malformed: ")) << badFirst.error().message;

    const std::string goodLine = good + "; vandrel_session=x.y.z";
    EXPECT_TRUE(CurrentUser(sessions, {goodLine}, now).ok());
}

TEST_F(CurrentUserTest, QuotedValue) {
    const std::string good = cookieFor("alice", now);
    // Only the value goes inside the quotes: everything after the first "=" of the name=value
    // pair.
    const std::string quoted = "vandrel_session=\"" + good.substr(good.find('=') + 1) + "\"";
    EXPECT_TRUE(CurrentUser(sessions, {quoted}, now).ok());
}

TEST_F(CurrentUserTest, OtherKeyFailsSignature) {
    const std::string line = cookieFor("alice", now);
    // The token is well formed and not expired, so the key is the only thing left to refuse it,
    // and the message names the signature.
    auto r = CurrentUser(session::Sessions{"another", true}, {line}, now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "token signature is invalid: signature is invalid");
}

}  // namespace
}  // namespace vandrel::auth
