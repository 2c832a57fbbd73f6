/*
 * Table-driven checks of the header parsers and the metadata writer. Each row pairs an input with
 * its expected result, and the input is printed on a mismatch so that the failing row can be told
 * from the rest.
 */
#include "tus/headers.hpp"

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

TEST(Headers, ParseInt64) {
    // The limits of int64 are accepted at both ends, and one past the maximum is refused rather
    // than wrapped.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"+5", 5},
        {"-1", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ParseInt64(in), want) << in;
}

TEST(Headers, ParseLength) {
    // Stricter than ParseInt64: a sign is refused even in "-0", whose value would fit, while
    // leading zeros are fine. The last row is a digit in Unicode but not in ASCII.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"5", 5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"+5", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1_000", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ParseLength(in), want) << in;
}

TEST(Headers, IdFromPath) {
    // No prefix is stripped, so "/tus/" yields "tus" as if it were an ID; a caller has to tell the
    // collection's own path apart itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tus/abc", "abc"},
        {"/tus/abc/", "abc"},
        {"/tus/", "tus"},
        {"/tus", "tus"},
        {"abc", "abc"},
        {"http://host:1/tus/abc", "abc"},
        {"/tus//", ""},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(IdFromPath(in), want) << in;
}

TEST(Headers, ParseMetadata) {
    using Map = std::map<std::string, std::string>;
    // A bad element costs only itself: "good" survives next to "bad". Keys differing in case stay
    // separate, and "k " loses its space to trimming and so counts as a key alone.
    const std::vector<std::pair<std::string, Map>> cases = {
        {"desc dHJpcA==,filename YS5qcGc=", {{"desc", "trip"}, {"filename", "a.jpg"}}},
        {"  desc dHJpcA==  ,\tkeyonly\t", {{"desc", "trip"}, {"keyonly", ""}}},
        {"bad !!!,good eA==", {{"good", "x"}}},
        {"two  spaces eA==", {}},         // three parts: ignored
        {" eA==", {{"eA==", ""}}},        // trimmed, it is a key alone
        {"a eA==,a eQ==", {{"a", "y"}}},  // the later one wins
        {"A eA==,a eQ==", {{"A", "x"}, {"a", "y"}}},
        {"", {}},
        {"k ", {{"k", ""}}},
        {"k eA", {}},  // unpadded base64 is refused
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ParseMetadata(in), want) << in;
}

TEST(Headers, MetadataRoundTrip) {
    // The length 2 is given because a plain literal would end at the NUL byte. Its two bytes
    // travel as "AP8=", so binary values need no escaping in the header.
    const std::map<std::string, std::string> meta = {
        {"desc", "Trip <&>"}, {"empty", ""}, {"bin", std::string("\0\xff", 2)}};
    EXPECT_EQ(ParseMetadata(EncodeMetadata(meta)), meta);
    // An empty value still leaves the space after the key; ParseMetadata reads that back as an
    // empty value.
    EXPECT_EQ(EncodeMetadata({{"k", ""}}), "k ");
}

TEST(Headers, ParseConcat) {
    using K = Concat::Kind;
    struct Case {
        std::string in;
        K kind;
        std::vector<std::string> ids;
    };
    // Keywords are matched by exact case. "final; " has text after the prefix but no part in it,
    // so it is Invalid, whereas the "/" in "final;a /" is a part without an ID and gives
    // MissingId.
    const std::vector<Case> cases = {
        {"", K::Normal, {}},
        {"partial", K::Partial, {}},
        {"Partial", K::Invalid, {}},
        {"final;", K::Invalid, {}},
        {"final; ", K::Invalid, {}},
        {"final;a", K::Final, {"a"}},
        {"final;a /tus/b http://h/tus/c/", K::Final, {"a", "b", "c"}},
        {"final;a  b", K::Final, {"a", "b"}},
        {"final;a /", K::MissingId, {}},
        {"final a", K::Invalid, {}},
    };
    for (const auto& c : cases) {
        const Concat got = ParseConcat(c.in);
        EXPECT_EQ(got.kind, c.kind) << c.in;
        // IDs are compared for Final alone, since the MissingId result still carries the "a"
        // collected before parsing stopped.
        if (c.kind == K::Final) {
            EXPECT_EQ(got.ids, c.ids) << c.in;
        }
    }
}

}  // namespace
}  // namespace vandrel::tus
