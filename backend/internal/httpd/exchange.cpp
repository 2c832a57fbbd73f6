/*
 * Looks up and edits header lines, decodes query strings and turns body read errors into text.
 * Header lookups scan the lines in order, so the first match wins. The three query methods of
 * Request run through ForEachQueryPair, which parses the raw query afresh on each call, decodes
 * pairs with PercentDecode and lets its callback end the scan early.
 */
#include "internal/httpd/exchange.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "internal/text/text.hpp"

namespace vandrel::httpd {

namespace urls = boost::urls;

// The result points into lines_, so a later Add, Set or Remove can invalidate it; the views from
// Get and Values have the same limit.
const std::string* Headers::Find(std::string_view name) const {
    for (const auto& h : lines_)
        if (text::EqualFold(h.name, name)) return &h.value;
    return nullptr;
}

std::string_view Headers::Get(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : lines_)
        if (text::EqualFold(h.name, name)) out.emplace_back(h.value);
    return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
    // The old lines go before value is copied, so value must not view one of them, as a result of
    // Get would. The new line lands at the end.
    Remove(name);
    Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
    lines_.push_back(Header{std::string(name), std::string(value)});
}

void Headers::Remove(std::string_view name) {
    std::erase_if(lines_, [&](const Header& h) { return text::EqualFold(h.name, name); });
}

std::string CanonicalName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Each dash starts a new word, so "x--y" becomes "X--Y".
        upper = c == '-';
    }
    return out;
}

namespace {

// Calls f(key, value) for each pair; returns false when some pair cannot be decoded.
// A raw ";" inside a pair makes that pair invalid, as browsers and most servers agree.
template <class F>
bool ForEachQueryPair(std::string_view query, F&& f) {
    bool valid = true;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Doubled or trailing "&" leaves an empty pair, which does not make the query invalid.
        if (pair.empty()) continue;
        if (pair.find(';') != std::string_view::npos) {
            valid = false;
            continue;
        }
        const std::size_t eq = pair.find('=');
        // Only the first "=" splits: "a=b=c" gives "a" and "b=c". Without one, the whole pair is
        // the key and the value is empty.
        auto key = PercentDecode(pair.substr(0, eq), true);
        auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!key || !value) {
            valid = false;
            continue;
        }
        // A pair behind the stopping point is never checked, which is why QueryIsValid's callback
        // returns false each time.
        if (f(*key, *value)) break;
    }
    return valid;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
    auto pct = urls::make_pct_string_view(s);
    if (!pct) return std::nullopt;
    urls::encoding_opts opts;
    opts.space_as_plus = plusAsSpace;
    urls::decode_view decoded(*pct, opts);
    return std::string(decoded.begin(), decoded.end());
}

std::string Request::QueryParam(std::string_view name) const {
    std::string found;
    ForEachQueryPair(query, [&](const std::string& k, const std::string& v) {
        if (k != name) return false;
        found = v;
        return true;
    });
    return found;
}

std::vector<std::string> Request::QueryParams(std::string_view name) const {
    std::vector<std::string> found;
    ForEachQueryPair(query, [&](const std::string& k, const std::string& v) {
        if (k == name) found.push_back(v);
        return false;
    });
    return found;
}

bool Request::QueryIsValid() const {
    return ForEachQueryPair(query, [](const std::string&, const std::string&) { return false; });
}

std::string BodyErrorText(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec == boost::asio::error::timed_out) return "read tcp: i/o timeout";
    if (ec == boost::asio::error::interrupted) return "read tcp: released for another request";
    if (ec == boost::asio::error::connection_reset) return "read tcp: connection reset by peer";
    if (ec == http::error::partial_message || ec == boost::asio::error::eof) return "unexpected EOF";
    const std::string msg = ec.message();
    // Catches resets that arrive under another error code, with a longer message that ends this
    // way.
    if (msg.ends_with("read: connection reset by peer")) return "read tcp: connection reset by peer";
    return msg;
}

}  // namespace vandrel::httpd
