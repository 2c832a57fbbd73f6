/*
 * Provides text helpers, most of the UTF-8 ones built on a single decoder. TrimSpace, Fields,
 * Quote and ToLower walk their input with DecodeRune and advance by the size it returns; that is
 * at least 1 even for an invalid byte, so the loops end on any input. AppendEscaped matches raw
 * bytes instead, ToNfc hands valid non-ASCII text to libunistring, and the number parsers read
 * ASCII digits. The functions share no mutable state. The views from TrimSpace and Fields point
 * into the caller's text, which must outlive them.
 */
#include "internal/text/text.hpp"

#include <uninorm.h>
#include <unistr.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace vandrel::text {

// The byte at i is read without a bound check, so i must be below s.size(). Later bytes are read
// only after cont has checked them.
Rune DecodeRune(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    if (c0 < 0x80) return {c0, 1, true};
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. C3 A9
    // gives 3 << 6 | 0x29 = U+00E9.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (left >= 2 && cont(i + 1)) return {char32_t((c0 & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2, true};
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (left >= 3 && cont(i + 1) && cont(i + 2)) {
            const unsigned char c1 = b(i + 1);
            // After E0, a second byte below A0 would encode a value under U+0800, which is
            // overlong. After ED, one above 9F would land in the surrogates U+D800 to U+DFFF.
            const bool ok = (c0 == 0xE0) ? c1 >= 0xA0 : (c0 == 0xED) ? c1 <= 0x9F : true;
            if (ok) return {char32_t((c0 & 0x0F) << 12 | (c1 & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3, true};
        }
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            const unsigned char c1 = b(i + 1);
            // The same limits for four bytes: F0 needs 90 or more to reach U+10000, and F4 needs
            // 8F or less to stay within U+10FFFF.
            const bool ok = (c0 == 0xF0) ? c1 >= 0x90 : (c0 == 0xF4) ? c1 <= 0x8F : true;
            if (ok)
                return {char32_t((c0 & 0x07) << 18 | (c1 & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F)), 4,
                        true};
        }
    }
    // Only the lead byte is given up, so the caller looks at the next byte afresh. A cut E2 82
    // therefore yields two invalid characters.
    return {kRuneError, 1, false};
}

// r is not checked: the caller must pass a Unicode scalar value. A surrogate would be written as
// three bytes that DecodeRune refuses.
void AppendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

bool IsSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view TrimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const Rune r = DecodeRune(s, start);
        if (!r.valid || !IsSpace(r.value)) break;
        start += r.size;
    }
    std::size_t end = s.size();
    // Walk forward and remember where the last non-space character ended.
    std::size_t lastEnd = start;
    // Going forward keeps the walk on character boundaries. In "a b " lastEnd moves to 1, stays
    // there over the inner space, moves to 3, and the final space leaves it. For text of white
    // space alone it still equals start, which gives an empty view.
    for (std::size_t i = start; i < end;) {
        const Rune r = DecodeRune(s, i);
        i += r.size;
        if (!r.valid || !IsSpace(r.value)) lastEnd = i;
    }
    return s.substr(start, lastEnd - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // npos means that no piece is open. Runs of spaces then add nothing, because a space closes a
    // piece only if one is open.
    std::size_t pieceStart = std::string_view::npos;
    while (i < s.size()) {
        const Rune r = DecodeRune(s, i);
        const bool space = r.valid && IsSpace(r.value);
        if (space && pieceStart != std::string_view::npos) {
            out.push_back(s.substr(pieceStart, i - pieceStart));
            pieceStart = std::string_view::npos;
        } else if (!space && pieceStart == std::string_view::npos) {
            pieceStart = i;
        }
        i += r.size;
    }
    // A piece that reaches the end of the text has no space after it to close it.
    if (pieceStart != std::string_view::npos) out.push_back(s.substr(pieceStart));
    return out;
}

namespace {

bool IsPrintable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r <= 0x9F) return false;
    // The plain space must be accepted before the IsSpace test, which refuses every other kind of
    // space.
    if (r == ' ') return true;
    if (IsSpace(r)) return false;
    if (r == 0xAD) return false;                   // soft hyphen (format)
    if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
    if (r >= 0x202A && r <= 0x202E) return false;  // embedding controls
    if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
    if (r == 0xFEFF) return false;                 // byte-order mark
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotation
    if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    // The mask ignores the lowest bit and everything above bit 15, so it matches the last two code
    // points of each plane: U+FFFE and U+FFFF, U+1FFFE and U+1FFFF, and so on.
    if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
    if (r >= 0xF0000) return false;                // supplementary private use
    return true;
}

// The code point of a character AppendEscaped writes as \uNNNN that begins s, and
// its length in bytes; 0 when s begins with none.
std::pair<unsigned, std::size_t> Disguising(std::string_view s) {
    // Reading past the end gives 0, which is no continuation byte, so a sequence cut short matches
    // nothing below.
    const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    if (b(0) == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) return {b(1), 2};  // C1 controls
    if (b(0) == 0xD8 && b(1) == 0x9C) return {0x061C, 2};                // Arabic letter mark
    if (b(0) != 0xE2) return {0, 0};
    // The lead E2 stands for 0x2000. E2 80 AE gives 0x2000 | 0 | 0x2E = U+202E. The next line
    // drops cp if the bytes are no continuations, and limits the second one to 80 or 81, that is
    // to U+2000 to U+207F.
    const unsigned cp = 0x2000 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if ((b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || b(1) > 0x81) return {0, 0};
    if (cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x206F))
        return {cp, 3};
    return {0, 0};
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = DecodeRune(s, i);
        // Testing valid rather than the value keeps a real U+FFFD in the text apart from a broken
        // byte: the first is copied, the second becomes \xNN.
        if (!r.valid) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        const char32_t c = r.value;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (IsPrintable(c)) {
                    out.append(s.substr(i, r.size));
                } else if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
                } else if (c < 0x10000) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
                }
        }
        i += r.size;
    }
    out.push_back('"');
    return out;
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string ToLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = DecodeRune(s, i);
        if (!r.valid) {
            out.push_back(s[i]);
            i += 1;
            continue;
        }
        // The first matching range wins, and a character outside all of them is written back
        // unchanged. The result can be shorter than the input: KELVIN SIGN takes three bytes and
        // 'k' takes one.
        char32_t c = r.value;
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;   // Latin-1 capitals
        else if (c == 0x212A) c = 'k';                               // KELVIN SIGN
        else if (c == 0x212B) c = 0xE5;                              // ANGSTROM SIGN
        else if (c == 0x130) c = 'i';                                // LATIN CAPITAL I WITH DOT ABOVE
        else if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) c += 0x20;  // Greek capitals
        else if (c >= 0x410 && c <= 0x42F) c += 0x20;                // Cyrillic capitals
        else if (c >= 0x400 && c <= 0x40F) c += 0x50;
        AppendRune(out, c);
        i += r.size;
    }
    return out;
}

// The branches go from single control bytes to quotes to multi-byte characters, and whatever
// matches none of them is copied.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
    for (std::size_t i = 0; i < s.size();) {
        const auto u = static_cast<unsigned char>(s[i]);
        if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02x}", u);
            ++i;
        } else if (quotes && (u == '"' || u == '\\')) {
            out += '\\';
            out += s[i++];
        } else if (const auto [cp, len] = Disguising(s.substr(i)); len > 0) {
            out += fmt::format("\\u{:04x}", cp);
            i += len;
        } else {
            // Copies one byte, so a longer character passes over several rounds. Its continuation
            // bytes cannot start a match, since Disguising looks for the leads C2, D8 and E2.
            out += s[i++];
        }
    }
}

std::string ToNfc(std::string_view s) {
    // ASCII is its own normal form, and most names are ASCII.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(s);
    const auto* in = reinterpret_cast<const uint8_t*>(s.data());
    // The library would put U+FFFD in the place of bytes that are not UTF-8.
    if (u8_check(in, s.size()) != nullptr) return std::string(s);
    std::size_t n = 0;
    // With no buffer passed in, the library allocates the result, which must be released with
    // free. n receives the length, so NUL bytes within the text survive.
    uint8_t* out = u8_normalize(UNINORM_NFC, in, s.size(), nullptr, &n);
    if (out == nullptr) return std::string(s);  // out of memory
    std::string normal(reinterpret_cast<const char*>(out), n);
    std::free(out);
    return normal;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view s, std::uint64_t max) {
    // Without this check an empty text would leave the loop as a valid 0.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Tested after the sign is removed, so that "+" and "-" alone are refused too.
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Asks whether v * 10 - d would pass the minimum, without computing it. At v =
        // -922337203685477580 the digit 8 gives the limit -922337203685477580 and is accepted; the
        // digit 9 gives -922337203685477579 and is refused.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart in int64, so negating it would overflow:
        // 9223372036854775808 is refused without a minus sign.
        if (v == kMin) return std::nullopt;
        v = -v;
    }
    return v;
}

}  // namespace vandrel::text
