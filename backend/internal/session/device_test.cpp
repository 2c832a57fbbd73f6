/*
 * Tests the device cookie from both sides: what DeviceCookie writes, ParseDevice must read back,
 * and values with a wrong signature or a wrong shape must be refused. The fixture holds one
 * Sessions with a fixed key and Secure on; other instances are made where the key or the flag
 * matters. The last test covers the list of names alone, without a cookie.
 */
#include "internal/session/device.hpp"

#include <gtest/gtest.h>

#include "internal/session/session.hpp"
#include "internal/session/token.hpp"

namespace vandrel::session {
namespace {

class DeviceCookieTest : public testing::Test {
protected:
    static constexpr std::string_view kKey = "device-test-key";
    const Sessions sessions{std::string(kKey), true};
    // The value of a Set-Cookie line.
    static std::string value(const std::string& setCookie) {
        // The attributes contain "=" as well, so the first one counts: "vandrel_device=abc;
        // Path=/" has them at 14 and 18, which leaves the three characters "abc".
        const std::size_t eq = setCookie.find('='), semi = setCookie.find(';');
        return setCookie.substr(eq + 1, semi - eq - 1);
    }
};

TEST_F(DeviceCookieTest, RoundTrip) {
    Device d{"vandrel-0123456789abcdef0123456789abcdef", {"alice", "bob"}};
    const auto cookie = sessions.DeviceCookie(d);
    ASSERT_TRUE(cookie);
    EXPECT_TRUE(cookie->starts_with("vandrel_device=")) << *cookie;
    EXPECT_TRUE(cookie->ends_with("; Path=/; Max-Age=34560000; HttpOnly; Secure; SameSite=Lax")) << *cookie;
    const auto back = sessions.ParseDevice(value(*cookie));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ID, d.ID);
    EXPECT_EQ(back->Names, d.Names);
    EXPECT_TRUE(back->Knows("bob"));
    EXPECT_FALSE(back->Knows("carol"));

    EXPECT_TRUE(Sessions(std::string(kKey), false).DeviceCookie(d)->ends_with("; HttpOnly; SameSite=Lax"));
}

Claims sessionClaims() {
    Claims c;
    c.Username = "alice";
    c.JFToken = "t";
    return c;
}

TEST_F(DeviceCookieTest, OnlyWhatWasSignedUnderTheKey) {
    const std::string good =
        value(*sessions.DeviceCookie(Device{"vandrel-0123456789abcdef0123456789abcdef", {"alice"}}));
    const std::string payload = good.substr(0, good.find('.'));
    const std::string signature = good.substr(good.find('.') + 1);
    // Well-formed device JSON, so that only the signature can be the reason to refuse it.
    const std::string forged = Base64URLEncode(R"({"d":"vandrel-0123456789abcdef0123456789abcdef","n":["root"]})");
    struct Case {
        const char* why;
        std::string value;
    };
    // The session token is signed under the same key, but not over the device prefix, so it must
    // not pass for a device.
    const Case cases[] = {
        {"no signature", payload},
        {"empty signature", payload + "."},
        {"another payload", forged + "." + signature},
        {"truncated signature", payload + "." + signature.substr(1)},
        {"empty", ""},
        {"a session token", SignToken(sessionClaims(), kKey)},
    };
    for (const Case& c : cases) EXPECT_FALSE(sessions.ParseDevice(c.value)) << c.why;
    EXPECT_FALSE(Sessions("another-key", true).ParseDevice(good)) << "another key";
    EXPECT_FALSE(Sessions().ParseDevice(good)) << "no key";
    EXPECT_FALSE(Sessions().DeviceCookie(Device{"vandrel-x", {}})) << "nothing can be signed without a key";
}

// A signed payload that is not a device is refused as well (the key once signed it, say,
// under an older layout).
TEST_F(DeviceCookieTest, SignedButMalformed) {
    for (const char* json : {R"({"d":5,"n":[]})", R"({"n":[]})", R"({"d":"x"})", R"({"d":"x","n":[1]})", "[]",
                             R"({"d":"x","n":["a","b","c","d","e","f","g","h","i"]})", "not json"}) {
        const std::string payload = Base64URLEncode(json);
        // Repeats the prefix of DeviceMac by hand. If the two differed, each row would fail on its
        // signature, and the test would pass without reaching the checks of the shape.
        const auto m = HMACSign("HS256", kKey, "vandrel-device." + payload);
        ASSERT_TRUE(m);
        EXPECT_FALSE(sessions.ParseDevice(payload + "." + Base64URLEncode(*m))) << json;
    }
}

TEST(DeviceNames, MostRecentLastAndBounded) {
    Device d;
    // Of user0 to user19 the last eight remain, which are user12 to user19.
    for (int i = 0; i < 20; ++i) d.Remember("user" + std::to_string(i));
    ASSERT_EQ(d.Names.size(), kDeviceNames);
    EXPECT_EQ(d.Names.front(), "user12");
    EXPECT_EQ(d.Names.back(), "user19");
    // Naming the oldest again moves it to the end, so nothing is dropped and user13 becomes the
    // first.
    d.Remember("user12");
    EXPECT_EQ(d.Names.size(), kDeviceNames);
    EXPECT_EQ(d.Names.back(), "user12");
    EXPECT_EQ(d.Names.front(), "user13");
}

}  // namespace
}  // namespace vandrel::session
