// Query decoding, against a plain reference: pairs split at "&", a raw ";" spoils its
// pair, key and value split at the first "=", "+" is a space, and a bad percent escape
// spoils its pair. QueryParam gives the first value of a key.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "internal/httpd/exchange.hpp"

using namespace vandrel;

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives the decoded text, or nullopt as soon as one escape is cut short or has a digit that is not
// hex.
std::optional<std::string> Decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] != '%') {
            out += s[i];
        } else {
            // Both digits must lie inside s: "%4" has size 2 and is refused, while "%41" gives 4 *
            // 16 + 1 = 65, an A.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // Output is not decoded again: "%2541" gives "%41".
            i += 2;
        }
    }
    return out;
}

struct Reference {
    // One spoiled pair clears this for the whole query, yet the good pairs still land in first.
    bool valid = true;
    std::map<std::string, std::string> first;  // each key's first value
};

Reference Parse(std::string_view query) {
    Reference ref;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Without the npos case, amp + 1 would wrap to 0 and the last pair would repeat forever.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const auto key = Decode(pair.substr(0, eq));
        const auto value = Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // The search runs on the raw pair, so an escaped "%3B" is accepted.
        if (pair.find(';') != std::string_view::npos || !key || !value) {
            ref.valid = false;
            continue;
        }
        // emplace leaves an existing key alone, so "a=1&a=2" keeps 1. In "a=%zz&a=2" the first
        // pair was skipped above, so a is 2.
        ref.first.emplace(*key, *value);
    }
    return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    httpd::Request req;
    req.query.assign(reinterpret_cast<const char*>(data), size);
    req.hasQuery = true;
    const Reference ref = Parse(req.query);

    FUZZ_CHECK(req.QueryIsValid() == ref.valid);
    for (const auto& [key, value] : ref.first) FUZZ_CHECK(req.QueryParam(key) == value);
    // Fixed names also cover keys the query lacks, for which QueryParam must give an empty string.
    for (std::string_view name : {"path", "", "a"}) {
        const auto it = ref.first.find(std::string(name));
        FUZZ_CHECK(req.QueryParam(name) == (it == ref.first.end() ? std::string() : it->second));
    }
    return 0;
}
