// JSON in and out. In: a request body read the way login and rename read it, in pieces
// of any size, then the text members they take from it. Out: the service's JSON writer,
// whose strings any strict JSON reader must read back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "check.hpp"
#include "internal/httpd/exchange.hpp"
#include "internal/json/json_writer.hpp"
#include "internal/text/text.hpp"
#include "main/json_body.hpp"

using namespace vandrel;
namespace bj = boost::json;
namespace net = boost::asio;

namespace {

// A request whose body arrives in pieces of at most chunk bytes.
class PiecewiseBody final : public httpd::Exchange {
public:
    // Keeps a view, not a copy, so the body's bytes must outlive the object. A chunk of 0 would
    // make ReadBody report the end at once; CheckBodyDecoding passes 1 to 64.
    PiecewiseBody(std::string_view body, std::size_t chunk) : body_(body), chunk_(chunk) {}

    // Hands out the front of body_ and drops it from the view, without ever suspending. With a
    // 10-byte body, chunk 4 and a larger buffer the reads give 4, 4, 2, then 0 with no error,
    // which marks the end.
    httpd::Task<httpd::ReadResult> ReadBody(std::span<char> buf) override {
        const std::size_t n = std::min({buf.size(), chunk_, body_.size()});
        std::memcpy(buf.data(), body_.data(), n);
        body_.remove_prefix(n);
        co_return httpd::ReadResult{n, {}};
    }
    httpd::Task<CopyResult> CopyBodyToFile(int, std::optional<std::uint64_t>) override { co_return CopyResult{}; }
    httpd::Task<boost::system::error_code> StartStreaming() override { co_return boost::system::error_code{}; }
    httpd::Task<boost::system::error_code> WriteBody(std::span<const char>) override {
        co_return boost::system::error_code{};
    }
    bool Streaming() const override { return false; }

private:
    std::string_view body_;
    std::size_t chunk_;
};

// Runs the coroutine to its end on a private io_context, so the locals it refers to outlive it.
Result<bj::value> ReadPiecewise(std::string_view body, std::size_t chunk) {
    net::io_context ioc;
    std::optional<Result<bj::value>> out;
    PiecewiseBody ex(body, chunk);
    net::co_spawn(
        ioc, [&]() -> httpd::Task<void> { out = co_await app::ReadJsonValue(ex); }, net::detached);
    ioc.run();
    // net::detached drops an exception, so a reader that threw or never finished shows only as an
    // empty out.
    FUZZ_CHECK(out.has_value());
    return std::move(*out);
}

// The whole body in one piece, as one JSON text: white space may follow the value,
// nothing else.
std::optional<bj::value> ReadAtOnce(std::string_view body) {
    bj::parse_options options;
    // The default options refuse strings with bytes outside UTF-8. CheckBodyDecoding compares this
    // verdict with the piecewise reader's, so both must accept the same bodies.
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec, {}, options);
    if (ec) return std::nullopt;
    return v;
}

// A null body counts as having every member empty; any other non-object must give an error.
void CheckTextMember(const bj::value& v, std::string_view name) {
    const auto member = app::TextMember(v, name);
    if (!v.is_object()) {
        FUZZ_CHECK(v.is_null() ? member && member->empty() : !member);
        return;
    }
    // An exact key holding a string wins wherever it stands: {"path":"b","PATH":"a"} must give "b"
    // for "path".
    if (const bj::value* exact = v.as_object().if_contains(name); exact != nullptr && exact->is_string()) {
        FUZZ_CHECK(member && *member == std::string_view(exact->as_string()));
    }
    // Only when no key matches, even ignoring case, must the text be empty. A match by case alone
    // is left unchecked.
    bool any = false;
    for (const auto& kv : v.as_object()) any = any || text::EqualFold(kv.key(), name);
    if (!any) FUZZ_CHECK(member && member->empty());
}

void CheckBodyDecoding(std::string_view input) {
    if (input.empty()) return;
    // The first byte picks the piece size, 1 to 64: 'A' is 65 and gives 2. Without the cast, 0xFF
    // in a signed char would be -1 and give 0.
    const std::size_t chunk = static_cast<unsigned char>(input[0]) % 64 + 1;
    const std::string_view body = input.substr(1);
    const auto piecewise = ReadPiecewise(body, chunk);
    const auto atOnce = ReadAtOnce(body);
    FUZZ_CHECK(piecewise.ok() == atOnce.has_value());
    if (!atOnce) return;
    FUZZ_CHECK(*piecewise == *atOnce);
    for (std::string_view name : {"username", "password", "from", "to", "path"}) CheckTextMember(*piecewise, name);
}

// What the writer promises: each byte outside valid UTF-8 becomes U+FFFD.
std::string Repaired(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const text::Rune r = text::DecodeRune(s, i);
        if (r.valid) out.append(s.substr(i, static_cast<std::size_t>(r.size)));
        else text::AppendRune(out, text::kRuneError);
        // Moves on by the decoded size for invalid input too, so that size must be at least 1 or
        // the loop would not end.
        i += static_cast<std::size_t>(r.size);
    }
    return out;
}

void CheckWrittenText(std::string_view written) {
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // fail the 0x20 test.
    for (unsigned char c : written) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
    // U+2028 and, below, U+2029: legal in JSON text, but line ends in older JavaScript, so they
    // must appear only escaped.
    FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string_view::npos);
    FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string_view::npos);
}

void CheckWriter(std::string_view input) {
    json::Writer w;
    w.String(input);
    CheckWrittenText(w.str());
    boost::system::error_code ec;
    const bj::value back = bj::parse(w.str(), ec);  // strict: invalid UTF-8 is an error
    FUZZ_CHECK(!ec && back.is_string());
    FUZZ_CHECK(std::string_view(back.as_string()) == Repaired(input));

    // The same text as key and value, since a key must be escaped and repaired just as a value is.
    json::Writer o;
    o.BeginObject().Key(input).String(input).EndObject();
    CheckWrittenText(o.str());
    const bj::value obj = bj::parse(o.str(), ec);
    FUZZ_CHECK(!ec && obj.is_object());
    const std::string key = Repaired(input);
    FUZZ_CHECK(obj.as_object().contains(key) && obj.as_object().at(key) == bj::value(bj::string_view(key)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckBodyDecoding(input);
    CheckWriter(input);
    return 0;
}
