#include "internal/json/json_writer.hpp"

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vandrel::json {
namespace {

// Test names show every byte outside printable ASCII as \xNN.
std::string Escaped(std::string_view s) {
    std::string out = "\"";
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

struct EscapeCase {
    std::string in;
    std::string want;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a parameter,
// which keeps raw control and non-UTF-8 bytes out of the test output.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << Escaped(c.in); }

class AppendStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(AppendStringTest, Escapes) {
    // Starting from a non-empty string shows that AppendString adds to out instead of replacing
    // it.
    std::string out = "x";
    AppendString(out, GetParam().in);
    EXPECT_EQ(out, "x" + GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AppendStringTest,
    ::testing::Values(EscapeCase{"", R"("")"}, EscapeCase{"plain text", R"("plain text")"},
                      EscapeCase{"a\"b\\c", R"("a\"b\\c")"}, EscapeCase{"\n\r\t\b\f", R"("\n\r\t\b\f")"},
                      EscapeCase{std::string(1, '\0') + "\x01\x1f", R"("\u0000\u0001\u001f")"},
                      EscapeCase{"\x0b", R"("\u000b")"}, EscapeCase{"\x7f", "\"\x7f\""},
                      EscapeCase{"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"}, EscapeCase{"/'", R"("/'")"},
                      EscapeCase{"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
                      EscapeCase{"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
                      EscapeCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a valid U+FFFD stays as it is
                      EscapeCase{"a\xff"
                                 "b",
                                 R"("a\ufffdb")"},
                      EscapeCase{"\xe2\x82", R"("\ufffd\ufffd")"},
                      EscapeCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                      EscapeCase{"\xc0\xaf", R"("\ufffd\ufffd")"}));

TEST(WriterTest, Scalars) {
    EXPECT_EQ(Writer().String("x").str(), R"("x")");
    EXPECT_EQ(Writer().Int(-42).str(), "-42");
    // The lowest 64-bit value has no positive counterpart, so printing it by negating first would
    // overflow.
    EXPECT_EQ(Writer().Int(INT64_MIN).str(), "-9223372036854775808");
    EXPECT_EQ(Writer().Bool(true).str(), "true");
    EXPECT_EQ(Writer().Null().str(), "null");
}

TEST(WriterTest, OkObject) {
    EXPECT_EQ(Writer().BeginObject().Key("ok").Bool(true).EndObject().str(), R"({"ok":true})");
}

TEST(WriterTest, EmptyContainers) {
    // Closing right after opening must leave no stray comma, also for the helpers when they loop
    // over nothing.
    EXPECT_EQ(Writer().BeginObject().EndObject().str(), "{}");
    EXPECT_EQ(Writer().BeginArray().EndArray().str(), "[]");
    EXPECT_EQ(Writer().StringMap({}).str(), "{}");
    EXPECT_EQ(Writer().StringList({}).str(), "[]");
}

TEST(WriterTest, RecordsKeepDeclaredOrderInAnArray) {
    Writer w;
    w.BeginArray();
    for (int i = 0; i < 2; ++i) {
        // The second BeginObject writes the comma between the records. It looks at the array's
        // flag, which is on top of the stack again after EndObject popped the first record's.
        w.BeginObject().Key("Name").String(i == 0 ? "b<1>.jpg" : "a").Key("IsDir").Bool(i == 1).Key("Size").Int(i);
        w.EndObject();
    }
    w.EndArray();
    EXPECT_EQ(w.str(), R"([{"Name":"b\u003c1\u003e.jpg","IsDir":false,"Size":0},{"Name":"a","IsDir":true,"Size":1}])");
}

TEST(WriterTest, NestedContainersAfterKeys) {
    Writer w;
    // Covers a container as a key's value, an empty object between array items, and a return to
    // the outer object, where Key("b") must still add its comma.
    w.BeginObject().Key("a").BeginArray().Int(1).BeginObject().EndObject().Null().EndArray();
    w.Key("b").BeginObject().Key("c").StringList({"x", "y"}).EndObject().Key("d").String("").EndObject();
    EXPECT_EQ(w.str(), R"({"a":[1,{},null],"b":{"c":["x","y"]},"d":""})");
}

TEST(WriterTest, StringMapInByteOrder) {
    // Upper case sorts first in byte order: Z is 0x5a and m is 0x6d.
    const std::map<std::string, std::string> m{{"userMapFile", "/etc/u.yaml"}, {"Z", "z"}, {"mediaRoot", "/media"}};
    EXPECT_EQ(Writer().StringMap(m).str(), R"({"Z":"z","mediaRoot":"/media","userMapFile":"/etc/u.yaml"})");
}

TEST(WriterTest, KeysAreEscaped) {
    EXPECT_EQ(Writer().BeginObject().Key("a\"<").Int(1).EndObject().str(), R"({"a\"\u003c":1})");
}

TEST(WriterTest, TakeMovesTheText) {
    Writer w;
    w.StringList({"a"});
    EXPECT_EQ(w.Take(), R"(["a"])");
}

}  // namespace
}  // namespace vandrel::json
