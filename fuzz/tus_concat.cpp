// Upload-Concat, upload IDs from paths, and the integers of the length and offset
// headers.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tus/headers.hpp"

using namespace vandrel;

namespace {

// The same language by other means: an optional sign, then decimal digits that fit.
std::optional<std::int64_t> ReferenceInt64(std::string_view s) {
    std::string_view digits = s;
    // Removes one sign at most, so "+-5" still has a '-' among its digits and is refused below.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // The empty test is needed because all_of is true for an empty range, which would let a lone
    // "+" through.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes no '+', so only a minus is put back. It must be there before conversion:
    // -9223372036854775808 fits, but its digits alone overflow.
    const std::string text = (s[0] == '-' ? "-" : "") + std::string(digits);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const tus::Concat concat = tus::ParseConcat(input);
    if (concat.kind == tus::Concat::Kind::Final) {
        FUZZ_CHECK(!concat.ids.empty());
        // A final upload must name at least one part, each by a bare ID without a slash.
        for (const std::string& id : concat.ids) FUZZ_CHECK(!id.empty() && id.find('/') == std::string::npos);
    }
    if (concat.kind == tus::Concat::Kind::Normal) FUZZ_CHECK(input.empty());
    if (concat.kind == tus::Concat::Kind::Partial) FUZZ_CHECK(input == "partial");

    const std::string id = tus::IdFromPath(input);
    FUZZ_CHECK(id.find('/') == std::string::npos);
    std::string_view path = input;
    // Drops a single trailing slash, so for "files/ab/" the ID must be a suffix of "files/ab". An
    // empty ID passes too.
    if (path.ends_with('/')) path.remove_suffix(1);
    FUZZ_CHECK(path.ends_with(id));

    // Both must refuse, or both must give the same value.
    FUZZ_CHECK(tus::ParseInt64(input) == ReferenceInt64(input));
    return 0;
}
