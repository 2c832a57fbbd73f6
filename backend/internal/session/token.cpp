#include "internal/session/token.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/json.hpp>

#include "internal/json/json_writer.hpp"

namespace vandrel::session {

namespace bj = boost::json;

namespace {

// {"alg":"HS256","typ":"JWT"}, the same for every token issued.
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Whatever is wrong with a token, it holds no session.
Error fail(std::string_view kind, std::string_view detail) { return DeniedError(fmt::format("{}: {}", kind, detail)); }

// Covers the HMAC family only. Null for any other name is what HMACSign turns into its error.
const EVP_MD* hmacDigest(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

// Separates names nobody defines from names that merely cannot be verified here. "RS256" passes
// this check and fails later in verifySignature as a wrong kind of key, while "hs256" is unknown,
// as case counts.
bool knownAlg(std::string_view alg) {
    static constexpr std::array<std::string_view, 14> names = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                               "RS512", "PS256", "PS384", "PS512", "ES256",
                                                               "ES384", "ES512", "EdDSA", "none"};
    for (auto n : names) {
        if (n == alg) return true;
    }
    return false;
}

// A segment's JSON object. A JSON null counts as an object without members, as the
// token libraries read it.
Result<bj::object> decodeObject(std::string_view segment, std::string_view what) {
    auto bytes = Base64URLDecode(segment);
    if (!bytes) return fail(kMalformed, fmt::format("could not base64 decode {}: {}", what, bytes.error().message));
    boost::system::error_code ec;
    bj::value v = bj::parse(*bytes, ec);
    if (ec) return fail(kMalformed, fmt::format("could not JSON decode {}: {}", what, ec.message()));
    if (v.is_null()) return bj::object();
    if (!v.is_object()) return fail(kMalformed, fmt::format("could not JSON decode {}: not an object", what));
    return std::move(v.as_object());
}

Error wrongType(std::string_view member, std::string_view want) {
    return fail(kMalformed, fmt::format("could not JSON decode claim: \"{}\" is not {}", member, want));
}

// "u" and "t": null and absence both leave the text empty.
Result<void> readText(const bj::object& o, std::string_view name, std::string& out) {
    const bj::value* v = o.if_contains(name);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return wrongType(name, "a string");
    out = std::string(v->get_string());
    return {};
}

// Leaves out unset for null or absence, so that ClaimsJSON and checkTimes can tell a missing claim
// from a present one. An empty string counts as present.
Result<void> readOptText(const bj::object& o, std::string_view name, std::optional<std::string>& out) {
    const bj::value* v = o.if_contains(name);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return wrongType(name, "a string");
    out = std::string(v->get_string());
    return {};
}

// "aud" may be one string or a list of strings.
Result<void> readAudience(const bj::object& o, std::optional<std::vector<std::string>>& out) {
    const bj::value* v = o.if_contains("aud");
    if (v == nullptr || v->is_null()) return {};
    if (v->is_string()) {
        out = std::vector<std::string>{std::string(v->get_string())};
        return {};
    }
    if (!v->is_array()) return wrongType("aud", "a string or a list of strings");
    // Filled aside and moved to out only after every item proved to be a string, so a bad item
    // leaves out untouched. An empty list still sets out.
    std::vector<std::string> list;
    for (const bj::value& item : v->get_array()) {
        if (!item.is_string()) return wrongType("aud", "a string or a list of strings");
        list.emplace_back(item.get_string());
    }
    out = std::move(list);
    return {};
}

// Seconds since 1970; a fraction is cut to the whole second below it.
Result<void> readTime(const bj::object& o, std::string_view name, std::optional<Seconds>& out) {
    const bj::value* v = o.if_contains(name);
    if (v == nullptr || v->is_null()) return {};
    std::int64_t s = 0;
    constexpr auto maxS = std::numeric_limits<std::int64_t>::max();
    if (v->is_int64()) {
        s = v->get_int64();
    } else if (v->is_uint64()) {
        // A number above the signed range becomes the greatest second; a plain cast could turn a
        // far-off expiry into a negative time, long past.
        s = v->get_uint64() > static_cast<std::uint64_t>(maxS) ? maxS : static_cast<std::int64_t>(v->get_uint64());
    } else if (v->is_double()) {
        // floor also goes down for negative numbers: -1.5 becomes -2, where a cast alone would
        // give -1.
        const double d = std::floor(v->get_double());
        if (!std::isfinite(d)) return wrongType(name, "a finite number");
        // Converting a double outside the 64-bit range is undefined. The range ends near 9.223e18,
        // so stopping at 9.2e18 keeps the cast below within it.
        if (d >= 9.2e18) s = maxS;
        else if (d <= -9.2e18) s = std::numeric_limits<std::int64_t>::min();
        else s = static_cast<std::int64_t>(d);
    } else {
        return wrongType(name, "a number");
    }
    out = Seconds(std::chrono::seconds(s));
    return {};
}

Result<Claims> decodeClaims(std::string_view segment) {
    auto o = decodeObject(segment, "claim");
    if (!o) return o.error();
    Claims c;
    // The braced list runs all nine reads from left to right before the loop starts, and the loop
    // returns the first failure. With both "u" and "exp" of a wrong type, the error names "u". The
    // half-filled claims are then dropped.
    for (auto r : {readText(*o, "u", c.Username), readText(*o, "t", c.JFToken), readOptText(*o, "iss", c.Issuer),
                   readOptText(*o, "sub", c.Subject), readAudience(*o, c.Audience), readTime(*o, "exp", c.ExpiresAt),
                   readTime(*o, "nbf", c.NotBefore), readTime(*o, "iat", c.IssuedAt), readOptText(*o, "jti", c.ID)}) {
        if (!r) return r.error();
    }
    return c;
}

// Recomputes the signature from the received text and compares raw bytes. The lengths are compared
// first because CRYPTO_memcmp reads the same number of bytes from both sides: for HS256 that is
// 32, so a signature of 31 bytes fails before any byte is read. An algorithm without an HMAC
// digest, such as RS256, ends as a key of invalid type.
Result<void> verifySignature(std::string_view alg, std::string_view key, std::string_view signingInput,
                             std::string_view signature) {
    if (alg == "none") return fail(kSignatureInvalid, "'none' signature type is not allowed");
    auto mac = HMACSign(alg, key, signingInput);
    if (!mac) return fail(kSignatureInvalid, "key is of invalid type");
    // CRYPTO_memcmp takes the same time whatever the bytes; only the lengths may differ early.
    if (mac->size() != signature.size() || CRYPTO_memcmp(mac->data(), signature.data(), mac->size()) != 0) {
        return fail(kSignatureInvalid, "signature is invalid");
    }
    return {};
}

// Whole-second claims against the full-precision clock: now < exp and now >= nbf hold
// exactly when they hold for now cut to its second, which also keeps far-off claims from
// overflowing a finer duration.
Result<void> checkTimes(const Claims& c, Clock::time_point now) {
    const Seconds sec = std::chrono::floor<std::chrono::seconds>(now);
    // With exp at 100, a clock of 99.9 is cut to 99 and passes, and 100.0 is expired. With nbf at
    // 100, 99.9 is too early and 100.0 passes. An absent claim sets no limit.
    const bool expired = c.ExpiresAt && !(sec < *c.ExpiresAt);
    const bool early = c.NotBefore && sec < *c.NotBefore;
    // Both hold at once when a token's expiry lies before its start and the clock stands between
    // them.
    if (expired && early) return fail(kInvalidClaims, "token is expired, token is not valid yet");
    if (expired) return fail(kInvalidClaims, "token is expired");
    if (early) return fail(kInvalidClaims, "token is not valid yet");
    return {};
}

// The last tokens a thread saw pass every check but the clock's, with their claims. A client
// sends the same cookie with each request, and checking its signature again would be most of
// what a small request costs; the answer is the same, as only the clock can turn against a
// token that passed once.
class VerifiedTokens {
public:
    // The key is part of the match, so a token accepted under one key is checked afresh under
    // another. The pointer leads into the table and holds good only until Add overwrites that
    // entry.
    const Claims* Find(std::string_view token, std::string_view key) const {
        for (const Entry& e : entries_)
            if (SameSecret(e.token, token) && SameSecret(e.key, key)) return &e.claims;
        return nullptr;
    }
    // Fills the table as a ring: after index 7 comes 0 again, so a ninth token replaces the
    // oldest.
    void Add(std::string_view token, std::string_view key, const Claims& claims) {
        entries_[next_] = Entry{std::string(token), std::string(key), claims};
        next_ = (next_ + 1) % entries_.size();
    }

private:
    // In constant time for equal lengths: a kept token is another user's secret.
    static bool SameSecret(std::string_view a, std::string_view b) {
        // Entries not yet filled hold empty strings; refusing empty text keeps them from matching
        // an empty token and key.
        return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
    struct Entry {
        std::string token;
        std::string key;
        Claims claims;
    };
    std::array<Entry, 8> entries_;
    std::size_t next_ = 0;
};

// One table per thread needs no lock. The price is that each thread checks a token's signature
// once for itself.
thread_local VerifiedTokens verifiedTokens;

}  // namespace

// "u" and "t" are written even when empty, the other claims only when set. The member order is
// part of the signed bytes, so changing it changes every new token, while issued ones still verify
// because ParseToken checks the text it received.
std::string ClaimsJSON(const Claims& c) {
    json::Writer w;
    w.BeginObject().Key("u").String(c.Username).Key("t").String(c.JFToken);
    if (c.Issuer) w.Key("iss").String(*c.Issuer);
    if (c.Subject) w.Key("sub").String(*c.Subject);
    if (c.Audience) w.Key("aud").StringList(*c.Audience);
    if (c.ExpiresAt) w.Key("exp").Int(c.ExpiresAt->time_since_epoch().count());
    if (c.NotBefore) w.Key("nbf").Int(c.NotBefore->time_since_epoch().count());
    if (c.IssuedAt) w.Key("iat").Int(c.IssuedAt->time_since_epoch().count());
    if (c.ID) w.Key("jti").String(*c.ID);
    return w.EndObject().Take();
}

Result<std::string> HMACSign(std::string_view alg, std::string_view key, std::string_view message) {
    const EVP_MD* md = hmacDigest(alg);
    if (md == nullptr) return UnknownError(fmt::format("no HMAC for {}", alg));
    // HMAC() takes a null key as "no key given"; an empty key must still be a key.
    static const unsigned char emptyKey = 0;
    const void* k = key.empty() ? static_cast<const void*>(&emptyKey) : key.data();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), out, &len) == nullptr) {
        return UnknownError("HMAC failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string SignToken(const Claims& c, std::string_view key) {
    std::string token(kHeaderSegment);
    token += '.';
    token += Base64URLEncode(ClaimsJSON(c));
    // Must run before the second dot is added: ParseToken recomputes the signature over the text
    // up to that dot, without it.
    const auto mac = HMACSign("HS256", key, token);
    token += '.';
    token += Base64URLEncode(*mac);
    return token;
}

Result<Claims> ParseToken(std::string_view token, std::string_view key, Clock::time_point now) {
    if (const Claims* known = verifiedTokens.Find(token, key)) {
        if (auto r = checkTimes(*known, now); !r) return r.error();
        return *known;
    }
    const std::size_t dot1 = token.find('.');
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
        return fail(kMalformed, "token contains an invalid number of segments");
    }
    const std::string_view signingInput = token.substr(0, dot2);

    auto header = decodeObject(token.substr(0, dot1), "header");
    if (!header) return header.error();
    auto claims = decodeClaims(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!claims) return claims.error();

    const bj::value* alg = header->if_contains("alg");
    if (alg == nullptr || !alg->is_string()) return fail(kUnverifiable, "signing method (alg) is unspecified");
    const std::string_view algName = alg->get_string();
    if (!knownAlg(algName)) return fail(kUnverifiable, "signing method (alg) is unavailable");

    auto signature = Base64URLDecode(token.substr(dot2 + 1));
    if (!signature) return fail(kMalformed, "could not base64 decode signature: " + signature.error().message);
    if (auto r = verifySignature(algName, key, signingInput, *signature); !r) return r.error();
    verifiedTokens.Add(token, key, *claims);
    if (auto r = checkTimes(*claims, now); !r) return r.error();
    return claims;
}

}  // namespace vandrel::session
