/*
 * Compares whole Set-Cookie values, for setting and for clearing, with exact expected text, so
 * attribute order and spacing count too. The fixture gives each test the same key and Secure flag,
 * and a test changes them before it calls the session functions.
 */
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

class SessionCookie : public testing::Test {
protected:
    void SetUp() override {
        sessionKey = "k3y";
        cookieSecure = true;
    }
    // Both settings are process-wide variables, so a change left behind would reach later tests.
    void TearDown() override {
        sessionKey.clear();
        cookieSecure = true;
    }
};

TEST_F(SessionCookie, SecureLayout) {
    auto r = SetSession("a<b&c", "jf-tok", kNow);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, "vandrel_session=" + std::string(kToken) + "; Path=/; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(SessionCookie, InsecureLayout) {
    cookieSecure = false;
    auto r = SetSession("a<b&c", "jf-tok", kNow);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, "vandrel_session=" + std::string(kToken) + "; Path=/; HttpOnly; SameSite=Lax");
}

// The refusal has to come from SetSession, because HMACSign accepts an empty key.
TEST_F(SessionCookie, EmptyKeyGivesNoCookie) {
    sessionKey.clear();
    EXPECT_FALSE(SetSession("alice", "tok", kNow).ok());
}

// A browser drops a Secure clearing cookie on plain HTTP, so it must match the login cookie.
TEST_F(SessionCookie, ClearingCookieSecureExactlyWhenTheSessionCookieIs) {
    cookieSecure = false;
    EXPECT_EQ(ClearSession(),
              "vandrel_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax");
    cookieSecure = true;
    EXPECT_EQ(ClearSession(),
              "vandrel_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; SameSite=Lax");
}

}  // namespace
}  // namespace vandrel::session
