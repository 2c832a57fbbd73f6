/*
 * Tests the text helpers, mostly with tables of input and expected output. The larger tables are
 * parameterized suites: a case struct, a PrintTo that shows it in test output, a fixture, one test
 * body and the list of values. The smaller ones loop within a single test. Many rows sit on either
 * side of a limit in the code, such as the last valid code point before the surrogates, so a range
 * moved by one should fail a row.
 */
#include "internal/text/text.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vandrel::text {
namespace {

// Test names show every byte outside printable ASCII as \xNN.
std::string Escaped(std::string_view s) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 80 up stay positive; a negative value would
    // index outside kHex.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out + "\"";
}

struct DecodeCase {
    std::string in;
    char32_t value;
    int size;
    bool valid;
};

// GoogleTest finds this overload through the namespace of the argument type. Without it a failing
// case would be shown as the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << Escaped(c.in); }

class DecodeRuneTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRuneTest, Decodes) {
    const DecodeCase& c = GetParam();
    // The whole Rune is compared below, since an invalid byte and a real U+FFFD carry the same
    // value and differ in size and valid.
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
}

// The valid rows include the edges U+007F, U+D7FF, U+FFFF and U+10FFFF. The invalid ones cover
// stray bytes, overlong forms (C0 80, E0 80 80, F0 80 80 80), the surrogate ED A0 80, F4 90 80 80
// just above the maximum, and sequences cut short. "\xc3" and "a" are separate literals because a
// hex escape would take the 'a' as another digit.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeRuneTest,
    ::testing::Values(
        DecodeCase{"a", 'a', 1, true}, DecodeCase{std::string(1, '\0'), 0, 1, true}, DecodeCase{"\x7f", 0x7F, 1, true},
        DecodeCase{"\xc3\xa9", 0xE9, 2, true}, DecodeCase{"\xe2\x82\xac", 0x20AC, 3, true},
        DecodeCase{"\xed\x9f\xbf", 0xD7FF, 3, true}, DecodeCase{"\xef\xbf\xbf", 0xFFFF, 3, true},
        DecodeCase{"\xef\xbf\xbd", 0xFFFD, 3, true}, DecodeCase{"\xf0\x9f\x98\x80", 0x1F600, 4, true},
        DecodeCase{"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        // Invalid: one byte at a time.
        DecodeCase{"\xff", kRuneError, 1, false}, DecodeCase{"\x80", kRuneError, 1, false},
        DecodeCase{"\xc0\x80", kRuneError, 1, false}, DecodeCase{"\xc1\xbf", kRuneError, 1, false},
        DecodeCase{"\xe0\x80\x80", kRuneError, 1, false}, DecodeCase{"\xed\xa0\x80", kRuneError, 1, false},
        DecodeCase{"\xf0\x80\x80\x80", kRuneError, 1, false}, DecodeCase{"\xf4\x90\x80\x80", kRuneError, 1, false},
        DecodeCase{"\xf5\x80\x80\x80", kRuneError, 1, false}, DecodeCase{"\xe2\x82", kRuneError, 1, false},
        DecodeCase{"\xc3", kRuneError, 1, false},
        DecodeCase{"\xc3"
                   "a",
                   kRuneError, 1, false}));

// Shares its name with the fixture above without a clash, because the instantiated suite carries
// the prefix "Sequences/".
TEST(DecodeRuneTest, DecodesAtAnOffset) {
    const std::string s = "a\xc3\xa9\xff";
    EXPECT_EQ(DecodeRune(s, 1).value, 0xE9u);
    EXPECT_FALSE(DecodeRune(s, 2).valid);  // a continuation byte on its own
    EXPECT_FALSE(DecodeRune(s, 3).valid);
}

// The values lie at the points where the encoded length changes: U+007F takes one byte, U+0080 and
// U+07FF two, U+0800 and U+FFFF three, U+10000 and U+10FFFF four. The size check shows that
// nothing is left over after decoding.
TEST(AppendRuneTest, RoundTrips) {
    for (char32_t r : {char32_t('a'), char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800),
                       char32_t(0xFFFF), char32_t(0x10000), char32_t(0x10FFFF)}) {
        std::string s;
        AppendRune(s, r);
        const Rune got = DecodeRune(s, 0);
        EXPECT_TRUE(got.valid) << std::hex << static_cast<unsigned>(r);
        EXPECT_EQ(got.value, r);
        EXPECT_EQ(static_cast<std::size_t>(got.size), s.size());
    }
}

TEST(IsSpaceTest, UnicodeWhiteSpace) {
    for (char32_t r : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
    }
    // Several of these are direct neighbours of white space: 08 and 0E enclose 09 to 0D, 1F and 21
    // enclose the space, 84 precedes 85, and 200B follows 200A.
    for (char32_t r : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x7F, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD}) {
        EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
    }
}

struct TrimCase {
    std::string in;
    std::string want;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << Escaped(c.in); }

class TrimSpaceTest : public ::testing::TestWithParam<TrimCase> {};

// The result is a view into the parameter's string, which lives on through the comparison.
TEST_P(TrimSpaceTest, Trims) { EXPECT_EQ(TrimSpace(GetParam().in), GetParam().want); }

// In "\xc2 " the lead byte is not completed by the space, so it is an invalid character and is
// kept while the space is trimmed. The other multi-byte rows trim U+3000, U+00A0, U+0085 and
// U+2028.
INSTANTIATE_TEST_SUITE_P(Texts, TrimSpaceTest,
                         ::testing::Values(TrimCase{"", ""}, TrimCase{" \t\n\v\f\r", ""}, TrimCase{"  a b  ", "a b"},
                                           TrimCase{"\xe3\x80\x80x\xc2\xa0", "x"},
                                           TrimCase{"\xc2\x85x\xe2\x80\xa8", "x"},
                                           TrimCase{"\xe2\x80\x8b x", "\xe2\x80\x8b x"},  // U+200B is no space
                                           TrimCase{" \xff ", "\xff"}, TrimCase{"\xc2 ", "\xc2"}, TrimCase{"a", "a"}));

struct FieldsCase {
    std::string in;
    std::vector<std::string> want;
};

void PrintTo(const FieldsCase& c, std::ostream* os) { *os << Escaped(c.in); }

class FieldsTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(FieldsTest, Splits) {
    const std::vector<std::string_view> got = Fields(GetParam().in);
    // The views are copied into strings so that both sides have the same type to compare.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), GetParam().want);
}

// Text without any piece gives an empty list, not one empty string. U+3000 and U+00A0 separate
// like a plain space, and the invalid byte FF belongs to its piece. The literals are split before
// "d" and "a", which would otherwise extend the hex escape.
INSTANTIATE_TEST_SUITE_P(Texts, FieldsTest,
                         ::testing::Values(FieldsCase{"", {}}, FieldsCase{"   ", {}}, FieldsCase{"a", {"a"}},
                                           FieldsCase{" a  b\tc\xe3\x80\x80"
                                                      "d ",
                                                      {"a", "b", "c", "d"}},
                                           FieldsCase{"\xff"
                                                      "a b\xc2\xa0",
                                                      {"\xff"
                                                       "a",
                                                       "b"}}));

struct QuoteCase {
    std::string in;
    std::string want;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << Escaped(c.in); }

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) { EXPECT_EQ(Quote(GetParam().in), GetParam().want); }

// The surrogate ED A0 80 comes out as three \xNN escapes, since each of its bytes is invalid by
// itself. U+FFFD written properly stays as it is, while FF is escaped. U+00A0 and U+3000 are
// escaped although they are spaces, because only the plain space counts as printable. U+F0000
// needs the eight-digit form.
INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteTest,
    ::testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"alice", R"("alice")"}, QuoteCase{"a\"b", R"("a\"b")"},
                      QuoteCase{"a\\b", R"("a\\b")"}, QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                      QuoteCase{std::string(1, '\0'), R"("\x00")"}, QuoteCase{"\x1b\x1f\x7f", R"("\x1b\x1f\x7f")"},
                      QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
                      QuoteCase{"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
                      QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                      QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}, QuoteCase{"\xc2\x85", R"("\u0085")"},
                      QuoteCase{"\xc2\xa0", R"("\u00a0")"}, QuoteCase{"\xc2\xad", R"("\u00ad")"},
                      QuoteCase{"\xe2\x80\x8b", R"("\u200b")"}, QuoteCase{"\xe2\x80\xa8", R"("\u2028")"},
                      QuoteCase{"\xe3\x80\x80", R"("\u3000")"}, QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"},
                      QuoteCase{"\xee\x80\x80", R"("\ue000")"}, QuoteCase{"\xf3\xb0\x80\x80", R"("\U000f0000")"},
                      QuoteCase{"\xef\xbf\xbe", R"("\ufffe")"}));

struct LowerCase {
    std::string in;
    std::string want;
};

void PrintTo(const LowerCase& c, std::ostream* os) { *os << Escaped(c.in); }

class ToLowerTest : public ::testing::TestWithParam<LowerCase> {};

TEST_P(ToLowerTest, Lowers) { EXPECT_EQ(ToLower(GetParam().in), GetParam().want); }

// U+0401 moves by 0x50 to U+0451, while U+041F moves by 0x20 to U+043F. The sign × (U+00D7) sits
// inside the Latin-1 capital range and is left out of it; ß (U+00DF) lies just past its end. The
// byte FF between two letters must survive as it is.
INSTANTIATE_TEST_SUITE_P(Texts, ToLowerTest,
                         ::testing::Values(LowerCase{"", ""}, LowerCase{"JPG", "jpg"}, LowerCase{"Mp4", "mp4"},
                                           LowerCase{"a1-_Z", "a1-_z"},
                                           LowerCase{"\xc3\x80\xc3\x89\xc3\x9e", "\xc3\xa0\xc3\xa9\xc3\xbe"},  // ÀÉÞ
                                           LowerCase{"\xc3\x97\xc3\x9f", "\xc3\x97\xc3\x9f"},  // × and ß stay
                                           LowerCase{"\xce\xa3\xce\xa9", "\xcf\x83\xcf\x89"},  // ΣΩ
                                           LowerCase{"\xd0\x9f\xd0\xaf", "\xd0\xbf\xd1\x8f"},  // ПЯ
                                           LowerCase{"\xd0\x81\xd0\x82", "\xd1\x91\xd1\x92"},  // ЁЂ
                                           LowerCase{"\xe2\x84\xaa", "k"},                     // KELVIN SIGN
                                           LowerCase{"\xc4\xb0", "i"},                         // İ
                                           LowerCase{"A\xff"
                                                     "B",
                                                     "a\xff"
                                                     "b"}));

TEST(AsciiLowerTest, LowersOnlyAscii) {
    EXPECT_EQ(AsciiLower("X-Api-TOKEN"), "x-api-token");
    // The two bytes of À stay untouched here, where ToLower would turn them into à.
    EXPECT_EQ(AsciiLower("\xc3\x80Z"), "\xc3\x80z");
}

// Unequal lengths never match, since folding ASCII letters does not change the length.
TEST(EqualFoldTest, IgnoresAsciiCase) {
    EXPECT_TRUE(EqualFold("100-Continue", "100-continue"));
    EXPECT_TRUE(EqualFold("", ""));
    EXPECT_FALSE(EqualFold("abc", "abd"));
    EXPECT_FALSE(EqualFold("abc", "abcd"));
    EXPECT_FALSE(EqualFold("[", "{"));  // differ by the case bit but are no letters
}

}  // namespace
TEST(Text, ToNfc) {
    // The row with a NUL gives its lengths explicitly, because a string built from the bare
    // literal would end at the NUL: five bytes go in and, with e and its accent composed, four
    // come out. The Hangul row turns three characters of three bytes each into one of three bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ascii/name.jpg", "plain ascii/name.jpg"},
        {"Cafe\xcc\x81", "Caf\xc3\xa9"},                           // e + COMBINING ACUTE ACCENT
        {"Caf\xc3\xa9", "Caf\xc3\xa9"},                            // composed already
        {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "\xed\x95\x9c"},  // Hangul jamo to one syllable
        {"A\xcc\x8a/O\xcc\x88", "\xc3\x85/\xc3\x96"},              // the whole path, each element
        {"\xef\xac\x81", "\xef\xac\x81"},                          // a ligature stays: NFC is no compatibility form
        {"e\xcc\x81\xff", "e\xcc\x81\xff"},                        // not UTF-8: left as it is
        {std::string("a\0e\xcc\x81", 5), std::string("a\0\xc3\xa9", 4)},
        {"", ""},
    };
    // Quote makes NUL, invalid bytes and other non-printable characters readable in the failure
    // message.
    for (const auto& [in, want] : cases) EXPECT_EQ(ToNfc(in), want) << Quote(in);
}

TEST(Text, ParseDecimal) {
    // The largest uint64 passes and the next number does not: at v = 1844674407370955161 the digit
    // 5 gives the limit 1844674407370955161, the digit 6 gives 1844674407370955160. Leading zeros
    // are accepted.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1x", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ParseDecimal(in), want) << in;
    EXPECT_EQ(ParseDecimal("100", 100), 100u);
    // After "10" the last digit gives the limit (100 - 1) / 10 = 9, and 10 is above it.
    EXPECT_EQ(ParseDecimal("101", 100), std::nullopt);
}

struct EscapeCase {
    std::string in;
    bool quotes;
    std::string want;
};

// Prints the expected output, not the input: where the input holds control or direction
// characters, the expected text already has them as escapes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.want; }

class AppendEscapedTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(AppendEscapedTest, Escapes) {
    // Starting from a non-empty string shows that the function appends and leaves what was there
    // alone.
    std::string out = ">";
    AppendEscaped(out, GetParam().in, GetParam().quotes);
    EXPECT_EQ(out, ">" + GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AppendEscapedTest,
    ::testing::Values(EscapeCase{"plain text", false, "plain text"}, EscapeCase{"a\nb\x7f", false, "a\\x0ab\\x7f"},
                      EscapeCase{"say \"hi\" \\", false, "say \"hi\" \\"},
                      EscapeCase{"x\" forged=\"1", true, "x\\\" forged=\\\"1"},
                      EscapeCase{"back\\slash", true, "back\\\\slash"},
                      // Bidirectional marks, embeddings, overrides and isolates.
                      EscapeCase{"txt.\u202egpj.exe", false, "txt.\\u202egpj.exe"},
                      EscapeCase{"\u202a\u202b\u202c\u202d", false, "\\u202a\\u202b\\u202c\\u202d"},
                      EscapeCase{"\u2066\u2067\u2068\u2069", false, "\\u2066\\u2067\\u2068\\u2069"},
                      EscapeCase{"\u200e\u200f\u061c", false, "\\u200e\\u200f\\u061c"},
                      // Line and paragraph separators, and C1 controls such as NEL and CSI.
                      EscapeCase{"a\u2028b\u2029c", false, "a\\u2028b\\u2029c"},
                      EscapeCase{"\u0085\u009b2J", false, "\\u0085\\u009b2J"},
                      // Their neighbours are text and stay as they are.
                      EscapeCase{"12.5\u00b5s \u00a0\u2027\u2030\u2065\u2070\u200d\u061b \u00e9", false,
                                 "12.5\u00b5s \u00a0\u2027\u2030\u2065\u2070\u200d\u061b \u00e9"},
                      // Cut or invalid sequences are left to the reader.
                      EscapeCase{"\xe2\x80", false, "\xe2\x80"}, EscapeCase{"\xc2", false, "\xc2"},
                      EscapeCase{"\xe2\x80\x2e", false, "\xe2\x80\x2e"}));

}  // namespace vandrel::text
