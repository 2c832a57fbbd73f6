/*
 * Turns tus header values into typed results and writes metadata back out. The list parsers walk a
 * string view, cutting off one element at a time until no separator is left. Malformed input shows
 * in the result: an empty optional, a dropped metadata element or a Concat kind.
 */
#include "tus/headers.hpp"

#include <limits>

#include "internal/text/base64.hpp"
#include "internal/text/text.hpp"

namespace vandrel::tus {

std::optional<std::int64_t> ParseLength(std::string_view s) {
    // The upper bound keeps the cast back to a signed value below from overflowing.
    const auto v = text::ParseDecimal(s, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

std::string IdFromPath(std::string_view path) {
    // Only one slash goes: "/tus//" becomes "/tus/", whose last segment is empty.
    if (path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::map<std::string, std::string> ParseMetadata(std::string_view header) {
    std::map<std::string, std::string> meta;
    while (true) {
        const std::size_t comma = header.find(',');
        const std::string_view element = text::TrimSpace(header.substr(0, comma));
        // Holds at least one part even for an empty element, so parts[0] below exists. A doubled
        // space yields an empty part: "a  eA==" gives three and is dropped.
        std::vector<std::string_view> parts;
        std::string_view rest = element;
        while (true) {
            const std::size_t sp = rest.find(' ');
            parts.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        if (parts.size() <= 2 && !parts[0].empty()) {
            if (parts.size() == 1) {
                meta[std::string(parts[0])] = "";
            } else if (auto value = text::Base64Decode(parts[1])) {
                // Reached only when decoding succeeds, so "a eA==,a !!!" keeps the earlier "x".
                meta[std::string(parts[0])] = std::move(*value);
            }
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return meta;
}

std::string EncodeMetadata(const std::map<std::string, std::string>& metadata) {
    std::string out;
    for (const auto& [key, value] : metadata) {
        // The first pair leaves at least its space in out, so this test holds from the second pair
        // on.
        if (!out.empty()) out += ',';
        out += key;
        out += ' ';
        out += text::Base64Encode(value);
    }
    return out;
}

Concat ParseConcat(std::string_view header) {
    Concat c;
    if (header.empty()) return c;
    if (header == "partial") {
        c.kind = Concat::Kind::Partial;
        return c;
    }
    constexpr std::string_view kFinal = "final;";
    if (!header.starts_with(kFinal) || header.size() == kFinal.size()) {
        c.kind = Concat::Kind::Invalid;
        return c;
    }
    std::string_view list = header.substr(kFinal.size());
    while (true) {
        const std::size_t sp = list.find(' ');
        const std::string_view part = text::TrimSpace(list.substr(0, sp));
        // Skips the empty pieces that repeated spaces leave: "final;a  b" names two parts.
        if (!part.empty()) {
            std::string id = IdFromPath(part);
            // A piece such as "/" names nothing. Parsing stops here, with the IDs found so far
            // still in c.ids.
            if (id.empty()) {
                c.kind = Concat::Kind::MissingId;
                return c;
            }
            c.ids.push_back(std::move(id));
        }
        if (sp == std::string_view::npos) break;
        list.remove_prefix(sp + 1);
    }
    c.kind = c.ids.empty() ? Concat::Kind::Invalid : Concat::Kind::Final;
    return c;
}

}  // namespace vandrel::tus
