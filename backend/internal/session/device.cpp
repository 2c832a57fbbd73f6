/*
 * Turns a Device into a signed cookie and back. The ID and names are written as JSON and
 * Base64URL-encoded, and a MAC of that encoded text follows after a dot; reading checks the MAC
 * before it decodes anything. Both directions use DeviceMac, so a cookie is read back only under
 * the key that signed it.
 */
#include "internal/session/device.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <boost/json.hpp>

#include "internal/json/json_writer.hpp"
#include "internal/session/session.hpp"
#include "internal/session/token.hpp"

namespace vandrel::session {

namespace bj = boost::json;

namespace {

// Both limits count bytes and are applied when a cookie is read, not when it is written.
constexpr std::size_t kNameLimit = 256;
constexpr std::size_t kIdLimit = 64;

}  // namespace

std::optional<std::string> Sessions::DeviceMac(std::string_view payload) const {
    if (key_.empty()) return std::nullopt;
    auto m = HMACSign("HS256", key_, "vandrel-device." + std::string(payload));
    if (!m) return std::nullopt;
    return Base64URLEncode(*m);
}

bool Device::Knows(std::string_view name) const { return std::find(Names.begin(), Names.end(), name) != Names.end(); }

void Device::Remember(std::string_view name) {
    // Removing the name first moves a known one to the end and keeps it from appearing twice.
    std::erase(Names, std::string(name));
    Names.emplace_back(name);
    // Drops from the front, where the oldest are: with nine names and a limit of eight, the first
    // goes.
    if (Names.size() > kDeviceNames) Names.erase(Names.begin(), Names.end() - kDeviceNames);
}

std::optional<std::string> Sessions::DeviceCookie(const Device& d) const {
    json::Writer w;
    w.BeginObject().Key("d").String(d.ID).Key("n").BeginArray();
    for (const std::string& n : d.Names) w.String(n);
    const std::string payload = Base64URLEncode(w.EndArray().EndObject().Take());
    const auto signature = DeviceMac(payload);
    if (!signature) return std::nullopt;
    std::string cookie(kDeviceCookieName);
    cookie += '=' + payload + '.' + *signature;
    // Path=/ like the session cookie: a proxy that serves the page under a prefix of its own
    // would never send a narrower path back to the login.
    cookie += "; Path=/; Max-Age=34560000; HttpOnly";
    if (secure_) cookie += "; Secure";
    cookie += "; SameSite=Lax";
    return cookie;
}

std::optional<Device> Sessions::ParseDevice(std::string_view value) const {
    // Base64URL text has no dot, so the first one ends the payload.
    const std::size_t dot = value.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view payload = value.substr(0, dot);
    const std::string_view signature = value.substr(dot + 1);
    const auto want = DeviceMac(payload);
    // CRYPTO_memcmp reads the same length from both buffers, so the sizes must agree first. Its
    // running time does not depend on where they differ.
    if (!want || want->size() != signature.size() ||
        CRYPTO_memcmp(want->data(), signature.data(), signature.size()) != 0)
        return std::nullopt;
    const auto bytes = Base64URLDecode(payload);
    if (!bytes) return std::nullopt;
    boost::system::error_code ec;
    const bj::value v = bj::parse(*bytes, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const bj::object& o = v.get_object();
    const bj::value* id = o.if_contains("d");
    const bj::value* names = o.if_contains("n");
    if (id == nullptr || !id->is_string() || id->get_string().size() > kIdLimit) return std::nullopt;
    if (names == nullptr || !names->is_array() || names->get_array().size() > kDeviceNames) return std::nullopt;
    Device d;
    d.ID = std::string(id->get_string());
    for (const bj::value& n : names->get_array()) {
        if (!n.is_string() || n.get_string().size() > kNameLimit) return std::nullopt;
        d.Names.emplace_back(n.get_string());
    }
    return d;
}

}  // namespace vandrel::session
