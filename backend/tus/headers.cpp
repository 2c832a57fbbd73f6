#include "tus/headers.hpp"

#include <limits>

#include "internal/text/text.hpp"

namespace vandrel::tus {

std::optional<std::int64_t> ParseInt64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        if (v == kMin) return std::nullopt;
        v = -v;
    }
    return v;
}

std::string IdFromPath(std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const int s = Sextet(c);
            if (s < 0 || pad > 0) return std::nullopt;
            v = v << 6 | static_cast<unsigned>(s);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::map<std::string, std::string> ParseMetadata(std::string_view header) {
    std::map<std::string, std::string> meta;
    while (true) {
        const std::size_t comma = header.find(',');
        const std::string_view element = text::TrimSpace(header.substr(0, comma));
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
            } else if (auto value = Base64Decode(parts[1])) {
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
        if (!out.empty()) out += ',';
        out += key;
        out += ' ';
        out += Base64Encode(value);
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
        if (!part.empty()) {
            std::string id = IdFromPath(part);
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
