#include "internal/session/session.hpp"

#include <gtest/gtest.h>

namespace vandrel::session {
namespace {

constexpr std::int64_t T = 1'700'000'000;
// The 999 milliseconds show that the issue time is cut, not rounded: rounding would move both time
// claims one second on and change the token.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(T)) + std::chrono::milliseconds(999);

// Same claims and key as the layout test of the token, computed independently.
constexpr std::string_view kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJ1IjoiYVx1MDAzY2JcdTAwMjZjIiwidCI6ImpmLXRvayIsImV4cCI6MTcwMDYwNDgwMCwiaWF0IjoxNzAwMDAwMDAwfQ."
    "2pSJsxaQ57m3XsHZGUkv3G1KbhsWsMTFmSmGwKd56f8";

TEST(SessionCookie, SecureLayout) {
    auto r = Sessions("k3y", true).SetSession("a<b&c", "jf-tok", kNow);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, "vandrel_session=" + std::string(kToken) + "; Path=/; HttpOnly; Secure; SameSite=Lax");
}

TEST(SessionCookie, InsecureLayout) {
    auto r = Sessions("k3y", false).SetSession("a<b&c", "jf-tok", kNow);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, "vandrel_session=" + std::string(kToken) + "; Path=/; HttpOnly; SameSite=Lax");
}

TEST(SessionCookie, EmptyKeyGivesNoCookie) {
    EXPECT_FALSE(Sessions("", true).SetSession("alice", "tok", kNow).ok());
    EXPECT_FALSE(Sessions().SetSession("alice", "tok", kNow).ok());
}

// A browser drops a Secure clearing cookie on plain HTTP, so it must match the login cookie.
TEST(SessionCookie, ClearingCookieSecureExactlyWhenTheSessionCookieIs) {
    EXPECT_EQ(Sessions("k3y", false).ClearSession(),
              "vandrel_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax");
    EXPECT_EQ(Sessions("k3y", true).ClearSession(),
              "vandrel_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; SameSite=Lax");
}

// Two objects under different keys live side by side: each reads only what it signed.
TEST(SessionCookie, VerifiedUnderItsOwnKey) {
    const auto value = [](const std::string& setCookie) {
        const std::size_t eq = setCookie.find('='), semi = setCookie.find(';');
        return setCookie.substr(eq + 1, semi - eq - 1);
    };
    const Sessions a("key-a", true), b("key-b", true);
    const std::string token = value(*a.SetSession("alice", "tok", kNow));
    const auto claims = a.Verify(token, kNow);
    ASSERT_TRUE(claims.ok()) << claims.error().message;
    EXPECT_EQ(claims->Username, "alice");
    EXPECT_FALSE(b.Verify(token, kNow).ok());
    const auto none = Sessions().Verify(token, kNow);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "invalid session");
}

}  // namespace
}  // namespace vandrel::session
