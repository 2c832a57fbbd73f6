/*
 * Checks the session token code from both sides: tokens assembled by hand go through ParseToken at
 * a fixed instant, and tokens or JSON made by SignToken and ClaimsJSON are compared with literal
 * text or read back. The crafting helpers sign whatever header and payload they are given, so a
 * test can break one part and leave the rest sound. ParseToken remembers, per thread, tokens that
 * passed their signature check, so tests run on one thread share that memory and an identical
 * token may be answered from it; a verdict must therefore not depend on which test ran earlier.
 * The base64 and HMAC helpers under the token are also tested directly.
 */
#include "internal/session/token.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vandrel::session {
namespace {

using namespace std::chrono_literals;

// The literal signature in LayoutByteForByte was computed with this key, so changing it means
// recomputing that text.
constexpr std::string_view kKey = "k3y";
constexpr std::int64_t T = 1'700'000'000;
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(T)) + 500ms;

// A token assembled from its JSON parts, signed with alg over the segments as written.
std::string craft(std::string_view alg, std::string_view header, std::string_view payload,
                  std::string_view key = kKey) {
    // Neither part is checked here, and alg only chooses the signing hash. The header may name
    // another algorithm, or none, which is how the mismatch cases are built.
    std::string input = Base64URLEncode(header) + "." + Base64URLEncode(payload);
    // An algorithm that HMACSign refuses leaves the third segment empty, but the dot before it
    // stays, so the token still has three segments.
    auto mac = HMACSign(alg, key, input);
    return input + "." + (mac ? Base64URLEncode(*mac) : "");
}

// Names in the header the same algorithm that signs, so a failure of such a token comes from its
// payload, its times or a later edit. The doubled braces are fmt's escape for literal ones.
std::string hs(std::string_view alg, std::string_view payload) {
    return craft(alg, fmt::format(R"({{"alg":"{}","typ":"JWT"}})", alg), payload);
}

std::string withExp(std::int64_t exp) { return fmt::format(R"({{"u":"alice","t":"tok","exp":{}}})", exp); }

// A payload whose base64url form needs padding, with the padding written out.
std::string paddedPayloadToken() {
    std::string payload = R"({"u":"alice","t":"tok"})";
    // An encoded length divisible by four would need no padding and the case would test nothing. A
    // trailing space is valid JSON and shifts the length. The present 23 bytes encode to 31
    // characters, so no space is added and one "=" follows.
    if (Base64URLEncode(payload).size() % 4 == 0) payload += ' ';
    std::string p = Base64URLEncode(payload);
    while (p.size() % 4 != 0) p += '=';
    // The header stays unpadded because it is decoded first; otherwise the error would name the
    // header and not the claim.
    const std::string h = Base64URLEncode(R"({"alg":"HS256"})");
    // The MAC covers the padded text as sent, so the padding is the only thing wrong with this
    // token.
    return h + "." + p + "." + Base64URLEncode(*HMACSign("HS256", kKey, h + "." + p));
}

// Sets the unused low bits of the signature's last character, which decoding drops.
std::string withLeftoverBits(std::string token) {
    // A character's position here is its six-bit value, so the order must be that of the URL-safe
    // alphabet.
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    char& last = token.back();
    // An HS256 MAC has 256 bits and its 43 characters carry 258, so the last two bits are spare.
    // Setting them turns "A" (0) into "D" (3), for example, and decodes to the same bytes. An
    // HS384 MAC fills its 64 characters exactly, so there this would change the signature itself.
    last = alphabet[alphabet.find(last) | 0x3];
    return token;
}

// One row of the verdict table: how to make a token and what ParseToken must answer at kNow.
struct TokenCase {
    std::string name;
    // A function, so the token is built inside its own test and not while the table is being
    // registered.
    std::function<std::string()> token;
    std::string want;  // "" for success, else the expected error text or its beginning
    // Set where the text continues with a detail the row does not pin down, such as a parser's own
    // message. The want text then stops before the colon, which the test adds.
    bool prefix = false;
};

// GoogleTest finds this through the type's namespace and prints the case name in place of a dump
// of the object's bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

// Valid at kNow, with ten seconds on either side of T. Rows about the header or signature use it
// so that the claims cannot be the cause of a failure.
const std::string kGood = R"({"u":"alice","t":"tok","exp":1700000010,"iat":1699999990})";

// Rows roughly follow ParseToken's order of checks: segment count, decoding, algorithm, signature,
// times. A row aimed at a late check must pass the earlier ones, so the expired tokens are
// correctly signed. RS256 is a known name without an HMAC, so it fails at the signature step and
// not as unavailable. In the time rows 1700000000.9 is cut to T and has expired, 1700000001.2 is
// cut to T + 1 and holds, and 1e300 is clamped to the largest second count instead of overflowing.
std::vector<TokenCase> tokenCases() {
    return {
        {"HS256", [] { return hs("HS256", kGood); }, ""},
        {"HS384", [] { return hs("HS384", kGood); }, ""},
        {"HS512", [] { return hs("HS512", kGood); }, ""},
        {"NoTyp", [] { return craft("HS256", R"({"alg":"HS256"})", kGood); }, ""},
        {"ExtraMembers", [] { return hs("HS256", R"({"u":"alice","t":"tok","x":[1,{}],"admin":true})"); }, ""},
        {"NoExp", [] { return hs("HS256", R"({"u":"alice","t":"tok"})"); }, ""},
        {"LeftoverBits", [] { return withLeftoverBits(hs("HS256", kGood)); }, ""},
        {"TwoSegments", [] { return std::string("eyJhbGciOiJIUzI1NiJ9.e30"); },
         "token is malformed: token contains an invalid number of segments"},
        {"FourSegments", [] { return hs("HS256", kGood) + ".x"; },
         "token is malformed: token contains an invalid number of segments"},
        {"Empty", [] { return std::string(); }, "token is malformed: token contains an invalid number of segments"},
        {"PaddedSegment", paddedPayloadToken, "token is malformed: could not base64 decode claim", true},
        {"HeaderNotBase64", [] { return "e*.e30." + Base64URLEncode("x"); },
         "token is malformed: could not base64 decode header", true},
        {"HeaderNotJSON", [] { return craft("HS256", "{alg", kGood); },
         "token is malformed: could not JSON decode header", true},
        {"HeaderArray", [] { return craft("HS256", R"(["HS256"])", kGood); },
         "token is malformed: could not JSON decode header", true},
        {"PayloadNotJSON", [] { return hs("HS256", "nope"); }, "token is malformed: could not JSON decode claim", true},
        {"PayloadArray", [] { return hs("HS256", "[]"); }, "token is malformed: could not JSON decode claim", true},
        {"ExpString", [] { return hs("HS256", R"({"u":"a","t":"b","exp":"1700000010"})"); }, "token is malformed",
         true},
        {"UsernameNumber", [] { return hs("HS256", R"({"u":1,"t":"b"})"); }, "token is malformed", true},
        {"AudNumber", [] { return hs("HS256", R"({"u":"a","t":"b","aud":5})"); }, "token is malformed", true},
        {"AudList", [] { return hs("HS256", R"({"u":"a","t":"b","aud":["x","y"],"iss":"i","jti":"j"})"); }, ""},
        // The payload is checked before the header's algorithm.
        {"BadPayloadAndNoAlg", [] { return craft("HS256", "{}", "[]"); }, "token is malformed", true},
        {"NoAlg", [] { return craft("HS256", R"({"typ":"JWT"})", kGood); },
         "token is unverifiable: signing method (alg) is unspecified"},
        {"AlgNumber", [] { return craft("HS256", R"({"alg":256})", kGood); },
         "token is unverifiable: signing method (alg) is unspecified"},
        {"AlgUnknown", [] { return craft("HS256", R"({"alg":"HS257"})", kGood); },
         "token is unverifiable: signing method (alg) is unavailable"},
        {"AlgLowerCase", [] { return craft("HS256", R"({"alg":"hs256"})", kGood); },
         "token is unverifiable: signing method (alg) is unavailable"},
        // The algorithm is checked before the signature is decoded.
        {"AlgUnknownBadSignature", [] { return Base64URLEncode(R"({"alg":"X"})") + ".e30.!!"; },
         "token is unverifiable: signing method (alg) is unavailable"},
        {"SignatureNotBase64", [] { return Base64URLEncode(R"({"alg":"HS256"})") + ".e30.a=="; },
         "token is malformed: could not base64 decode signature", true},
        {"AlgNone",
         [] { return Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64URLEncode(kGood) + "."; },
         "token signature is invalid", true},
        {"AlgRS256", [] { return craft("HS256", R"({"alg":"RS256","typ":"JWT"})", kGood); },
         "token signature is invalid", true},
        {"AlgSaysHS384SignedHS256", [] { return craft("HS256", R"({"alg":"HS384"})", kGood); },
         "token signature is invalid: signature is invalid"},
        {"WrongKey", [] { return craft("HS256", R"({"alg":"HS256"})", kGood, "other"); },
         "token signature is invalid: signature is invalid"},
        {"TruncatedSignature",
         [] {
             auto t = hs("HS256", kGood);
             // Dropping four characters leaves 39 of 43, which still decode, but to 29 bytes
             // instead of 32. The failure is thus the length comparison in the signature check and
             // not a base64 error.
             return t.substr(0, t.size() - 4);
         },
         "token signature is invalid: signature is invalid"},
        {"ExpNow", [] { return hs("HS256", withExp(T)); }, "token has invalid claims: token is expired"},
        {"ExpNextSecond", [] { return hs("HS256", withExp(T + 1)); }, ""},
        {"ExpFractionCut", [] { return hs("HS256", R"({"u":"a","t":"b","exp":1700000000.9})"); },
         "token has invalid claims: token is expired"},
        {"ExpFractionNext", [] { return hs("HS256", R"({"u":"a","t":"b","exp":1700000001.2})"); }, ""},
        {"ExpPast", [] { return hs("HS256", withExp(T - 3600)); }, "token has invalid claims: token is expired"},
        {"NbfNow", [] { return hs("HS256", R"({"u":"a","t":"b","nbf":1700000000})"); }, ""},
        {"NbfNextSecond", [] { return hs("HS256", R"({"u":"a","t":"b","nbf":1700000001})"); },
         "token has invalid claims: token is not valid yet"},
        {"ExpiredAndEarly", [] { return hs("HS256", R"({"u":"a","t":"b","exp":1,"nbf":1800000000})"); },
         "token has invalid claims: token is expired, token is not valid yet"},
        {"IatInFuture", [] { return hs("HS256", R"({"u":"a","t":"b","iat":1800000000})"); }, ""},
        {"ExpHuge", [] { return hs("HS256", R"({"u":"a","t":"b","exp":1e300})"); }, ""},
        {"ExpNegativeHuge", [] { return hs("HS256", R"({"u":"a","t":"b","exp":-1e300})"); },
         "token has invalid claims: token is expired"},
    };
}

class TokenCheck : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenCheck, Verdict) {
    const TokenCase& c = GetParam();
    auto r = ParseToken(c.token(), kKey, kNow);
    // Only acceptance is checked here; the claims that come back are compared in the separate
    // tests below.
    if (c.want.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message;
        return;
    }
    ASSERT_FALSE(r.ok());
    // Callers can rely on one code for every rejected token in the table, whether it is malformed,
    // wrongly signed or expired; only the message tells the kinds apart.
    EXPECT_EQ(r.error().code, Code::Denied) << r.error().message;
    if (c.prefix) {
        // The added colon and space make the wanted text end at a whole part of the message, so a
        // longer word with the same beginning does not match.
        EXPECT_TRUE(r.error().message.starts_with(c.want + ": ")) << r.error().message;
    } else {
        EXPECT_EQ(r.error().message, c.want);
    }
}

// GoogleTest needs names that are unique and made of letters, digits or underscores, so a new
// row's name must be too.
INSTANTIATE_TEST_SUITE_P(Cases, TokenCheck, testing::ValuesIn(tokenCases()),
                         [](const auto& tested) { return tested.param.name; });

TEST(Token, LayoutByteForByte) {
    Claims c;
    // Some JSON writers escape "<" and "&" and others do not, so the expected text pins the form
    // ClaimsJSON uses. The signature covers that text, so a change of escaping, spacing or member
    // order alters the last two segments.
    c.Username = "a<b&c";
    c.JFToken = "jf-tok";
    // 604800 seconds are seven days, which gives an exp of 1700604800.
    c.ExpiresAt = Seconds(std::chrono::seconds(T + 604800));
    c.IssuedAt = Seconds(std::chrono::seconds(T));
    // Computed independently with Python's hmac and base64 modules.
    EXPECT_EQ(SignToken(c, kKey),
              "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
              "eyJ1IjoiYVx1MDAzY2JcdTAwMjZjIiwidCI6ImpmLXRvayIsImV4cCI6MTcwMDYwNDgwMCwiaWF0IjoxNzAwMDAwMDAwfQ."
              "2pSJsxaQ57m3XsHZGUkv3G1KbhsWsMTFmSmGwKd56f8");
}

TEST(Token, ClaimsInTableOrder) {
    Claims c;
    // Members are assigned in the reverse of the written order, to show that the output order
    // comes from ClaimsJSON alone.
    c.ID = "j";
    c.IssuedAt = Seconds(std::chrono::seconds(3));
    c.NotBefore = Seconds(std::chrono::seconds(2));
    c.ExpiresAt = Seconds(std::chrono::seconds(1));
    c.Audience = std::vector<std::string>{"x", "y"};
    c.Subject = "s";
    c.Issuer = "i";
    EXPECT_EQ(ClaimsJSON(c),
              R"({"u":"","t":"","iss":"i","sub":"s","aud":["x","y"],"exp":1,"nbf":2,"iat":3,"jti":"j"})");
    // The two plain strings are written even when empty, while an unset optional leaves no key
    // behind.
    EXPECT_EQ(ClaimsJSON(Claims{}), R"({"u":"","t":""})");
}

TEST(Token, ClaimsComeBackAsGiven) {
    Claims c;
    // Multi-byte characters, quotes and, in the next member, a backslash must survive both JSON
    // escaping and base64 unchanged.
    c.Username = "Zoë <&> 東京 \"q\"";
    c.JFToken = "t\\ok";
    c.ExpiresAt = Seconds(std::chrono::seconds(T + 5));
    c.IssuedAt = Seconds(std::chrono::seconds(T));
    c.Audience = std::vector<std::string>{"a"};
    auto r = ParseToken(SignToken(c, kKey), kKey, kNow);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->Username, c.Username);
    EXPECT_EQ(r->JFToken, c.JFToken);
    EXPECT_EQ(r->ExpiresAt, c.ExpiresAt);
    EXPECT_EQ(r->IssuedAt, c.IssuedAt);
    EXPECT_EQ(r->Audience, c.Audience);
    // Claims that were never set must come back unset, not as empty strings or a zero time.
    EXPECT_FALSE(r->NotBefore || r->Issuer || r->Subject || r->ID);
}

// A token checked once is answered from memory afterwards: the verdicts must be those of a
// first check, whatever was asked before.
TEST(Token, ASecondCheckGivesTheFirstVerdict) {
    const std::string token = hs("HS256", withExp(T + 10));
    std::string forged = token;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    // One character less leaves 42, which decode to 31 bytes, so the signature fails on its
    // length.
    const std::string cut = token.substr(0, token.size() - 1);
    struct Step {
        // Views into the strings above or into literals, which outlive the steps.
        std::string_view token;
        std::string_view key;
        Clock::time_point now;
        std::string want;  // empty: valid
    };
    // The order matters. The first step stores the token and the second is answered from memory.
    // At T + 10.5 the clock is cut to T + 10, which is not before exp, so the remembered token is
    // refused but stays stored; the last step, cut to T + 9, accepts it again. The key is part of
    // the match, so another key leads to a full check, and tokens that fail the signature are not
    // stored.
    const Step steps[] = {
        {token, kKey, kNow, ""},
        {token, kKey, kNow, ""},
        {token, kKey, kNow + 10s, "token has invalid claims: token is expired"},
        {token, "other key", kNow, "token signature is invalid: signature is invalid"},
        {forged, kKey, kNow, "token signature is invalid: signature is invalid"},
        {cut, kKey, kNow, "token signature is invalid: signature is invalid"},
        {token, kKey, kNow + 9s, ""},
    };
    for (const Step& step : steps) {
        auto r = ParseToken(step.token, step.key, step.now);
        if (step.want.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(r->Username, "alice");
            // Claims answered from memory must equal those of the first parse, not merely be
            // accepted.
            EXPECT_EQ(r->ExpiresAt, Seconds(std::chrono::seconds(T + 10)));
        } else {
            ASSERT_FALSE(r.ok()) << step.token;
            EXPECT_EQ(r.error().message, step.want);
        }
    }
}

TEST(Token, AudienceAsOneString) {
    auto r = ParseToken(hs("HS256", R"({"u":"a","t":"b","aud":"x"})"), kKey, kNow);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // A lone string becomes a list of one, so readers of Audience handle a single shape.
    EXPECT_EQ(r->Audience, std::vector<std::string>{"x"});
}

TEST(Token, NullMembersStayEmpty) {
    auto r = ParseToken(hs("HS256", R"({"u":null,"t":null,"exp":null,"aud":null})"), kKey, kNow);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->Username, "");
    // A null exp counts as absent, and a token without exp has no expiry to check.
    EXPECT_FALSE(r->ExpiresAt || r->Audience);
}

struct B64Case {
    std::string in;
    std::string out;
};

class Base64Encode : public testing::TestWithParam<B64Case> {};
TEST_P(Base64Encode, NoPadding) { EXPECT_EQ(Base64URLEncode(GetParam().in), GetParam().out); }
// One, two and three bytes give two, three and four characters. The bytes fb ff split into 62, 63
// and 60, that is "-", "_" and "8", which covers both characters special to the URL alphabet. The
// NUL case passes its length explicitly because a plain literal would end at the NUL and be empty.
INSTANTIATE_TEST_SUITE_P(Cases, Base64Encode,
                         testing::Values(B64Case{"", ""}, B64Case{"f", "Zg"}, B64Case{"fo", "Zm8"},
                                         B64Case{"foo", "Zm9v"}, B64Case{"foob", "Zm9vYg"}, B64Case{"\xfb\xff", "-_8"},
                                         B64Case{std::string("\0", 1), "AA"}));

struct B64DecodeCase {
    std::string in;
    bool ok;
    // Read only when ok is true; refused inputs leave it empty.
    std::string out;
};

class Base64Decode : public testing::TestWithParam<B64DecodeCase> {};
TEST_P(Base64Decode, Strictness) {
    auto r = Base64URLDecode(GetParam().in);
    // Must be an ASSERT: the result is dereferenced below on the strength of r.ok().
    ASSERT_EQ(r.ok(), GetParam().ok) << GetParam().in;
    if (r.ok()) {
        EXPECT_EQ(*r, GetParam().out);
    }
}
// "Zh" carries 25 and 33, or 011001 100001: the first eight bits are "f" and the last four are
// dropped, as with "Zg". A space inside the text is refused, not skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    testing::Values(B64DecodeCase{"", true, ""}, B64DecodeCase{"Zg", true, "f"},
                    B64DecodeCase{"Zh", true, "f"},                                            // leftover bits dropped
                    B64DecodeCase{"Zm9", true, "fo"},                                          // leftover bits dropped
                    B64DecodeCase{"-_8", true, "\xfb\xff"}, B64DecodeCase{"Zg==", false, ""},  // padding refused
                    B64DecodeCase{"Zm8=", false, ""}, B64DecodeCase{"Z", false, ""},           // six bits make no byte
                    B64DecodeCase{"Zm9vY", false, ""}, B64DecodeCase{"+/8", false, ""},        // standard alphabet
                    B64DecodeCase{"Zm 9v", false, ""}));

TEST(Base64DecodeError, NamesTheByte) {
    // Positions count from zero, so the first "=" after "Z" and "g" is byte 2.
    EXPECT_EQ(Base64URLDecode("Zg==").error().message, "illegal base64 data at input byte 2");
}

TEST(HMAC, RFC4231Case2) {
    const std::string data = "what do ya want for nothing?";
    EXPECT_EQ(Base64URLEncode(*HMACSign("HS256", "Jefe", data)), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
    // ParseToken knows this algorithm name, but it has no HMAC, so signing must return an error
    // instead of falling back to another hash.
    EXPECT_FALSE(HMACSign("RS256", "Jefe", data).ok());
    EXPECT_EQ(HMACSign("HS384", "Jefe", data)->size(), 48u);
    // An empty key is still a key and gives a full MAC of 512 / 8 = 64 bytes.
    EXPECT_EQ(HMACSign("HS512", "", data)->size(), 64u);
}

}  // namespace
}  // namespace vandrel::session
