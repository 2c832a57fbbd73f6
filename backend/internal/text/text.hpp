#pragma once
// Text helpers shared by the units: UTF-8 decoding that treats each invalid byte as one
// character, Unicode white space, trimming and splitting, and the double-quoted form
// used in error messages, and the escaped form of text written into log lines.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
    char32_t value;  // kRuneError for an invalid byte
    int size;        // bytes consumed: 1 for an invalid byte
    bool valid;      // false when the byte at the position starts no valid sequence
};

// Decodes the character at s[i]. Overlong forms, surrogates and values above U+10FFFF are
// invalid; an invalid sequence yields one invalid byte at a time.
Rune DecodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// Removes white space from both ends.
std::string_view TrimSpace(std::string_view s);

// Splits at runs of white space, dropping empty pieces.
std::vector<std::string_view> Fields(std::string_view s);

// The double-quoted form: backslash before " and \, \a \b \f \n \r \t \v, \xNN for other
// controls, DEL and invalid bytes, \uNNNN / \UNNNNNNNN for other non-printable characters.
std::string Quote(std::string_view s);

// Appends s with what could forge or disguise a log line written as escapes:
// control characters (C0, DEL) as \xNN; C1 controls, the line and paragraph separators
// and the bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+206F) as \uNNNN. With quotes, '"' and '\' get a
// backslash too, so that a quoted value cannot end early.
void AppendEscaped(std::string& out, std::string_view s, bool quotes = false);

// Decimal digits alone (no sign, no space), at most max; nullopt for anything else.
std::optional<std::uint64_t> ParseDecimal(std::string_view s,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// An optional "+" or "-", then decimal digits, within the range of int64.
std::optional<std::int64_t> ParseInt64(std::string_view s);

// The text in Unicode Normalization Form C (composed: "e" and a combining acute accent
// become one "é"), so that names a user cannot tell apart are one name. Text that is not
// valid UTF-8 is given back unchanged.
std::string ToNfc(std::string_view s);

// ASCII lower-casing of a copy.
std::string AsciiLower(std::string_view s);

// Compares ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Lower-case mapping: ASCII, Latin-1, Greek and Cyrillic capitals, and the signs that map
// onto ASCII letters (KELVIN SIGN, capital I with dot). Invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

}  // namespace vandrel::text
