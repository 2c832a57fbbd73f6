/*
 * Exercises the path from YAML text to a user's confined root. Files written to disk go through
 * LoadUserMap, hand-built maps go through Resolve and UserRoot, and the last test joins the two by
 * taking the root from a loaded file. Tables of cases drive the parameterized tests, where an
 * empty wantErr marks a case that must succeed. Error texts are compared whole, line and column
 * included, so a change in the reader's wording or positions fails here.
 */
#include "internal/usermap/usermap.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/text/text.hpp"

namespace vandrel::usermap {
namespace {

using Users = std::map<std::string, std::string>;

// A fresh directory per test for the map files.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/usermap_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files go first. A file made without Write
        // is not in files_ and would leave the directory behind.
        for (const std::string& f : files_) std::remove(f.c_str());
        ::rmdir(dir_.c_str());
    }

    // The count of earlier files numbers the name (users0.yaml, then users1.yaml), so a second
    // call in one test does not overwrite the first file.
    std::string Write(const std::string& content) {
        const std::string path = dir_ + "/users" + std::to_string(files_.size()) + ".yaml";
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is handed out. Binary mode keeps the bytes exactly as the case gives
        // them.
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

// wantErr decides which half is checked: when it is set, want is ignored and stays empty in the
// table.
struct LoadCase {
    std::string name;
    std::string content;
    Users want;           // when it loads
    std::string wantErr;  // when it fails
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in place of a dump of
// the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// TempDir already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LoadTest : public TempDir, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, Loads) {
    const LoadCase& c = GetParam();
    const Result<UserMap> got = LoadUserMap(Write(c.content));
    if (c.wantErr.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->Map, c.want);
    } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message, c.wantErr);
        // Syntax errors, wrong shapes, duplicates, aliases and bad UTF-8 all share this code,
        // unlike a missing file, which gives NotFound.
        EXPECT_EQ(got.error().code, Code::Invalid);
    }
}

const LoadCase kLoadCases[] = {
    {"Flow", "map: {alice: photos/alice, bob: family/bob}\n", {{"alice", "photos/alice"}, {"bob", "family/bob"}}, ""},
    {"Block",
     "map:\n  alice: photos/alice\n  bob: family/bob\n",
     {{"alice", "photos/alice"}, {"bob", "family/bob"}},
     ""},
    {"OtherTopLevelKeysIgnored", "version: [1, 2]\nmap:\n  a: b\nextra: {x: {y: z}}\n", {{"a", "b"}}, ""},
    {"NoMapKey", "other: 1\n", {}, ""},
    {"MapKeyCaseMatters", "Map:\n  a: b\n", {}, ""},
    {"MapEmptyValue", "map:\n", {}, ""},
    {"MapNull", "map: null\n", {}, ""},
    {"MapTilde", "map: ~\n", {}, ""},
    {"MapEmptyMapping", "map: {}\n", {}, ""},
    {"EmptyFile", "", {}, ""},
    {"CommentOnly", "# no users yet\n", {}, ""},
    {"NullDocument", "null\n", {}, ""},
    {"BareDocumentStart", "---\n", {}, ""},
    {"ScalarsAsWritten",
     "map:\n  alice: 042\n  bob: true\n  carol: 2024-01-02\n  dave: 1.50\n  007: x\n",
     {{"alice", "042"}, {"bob", "true"}, {"carol", "2024-01-02"}, {"dave", "1.50"}, {"007", "x"}},
     ""},
    {"QuotedScalarsUnescaped",
     "map:\n  \"a\\tb\": 'it''s'\n  c: \"caf\\u00e9\"\n  'map': \"null\"\n",
     {{"a\tb", "it's"}, {"c", "caf\xc3\xa9"}, {"map", "null"}},
     ""},
    {"NullValuesUnmapped",
     "map:\n  alice:\n  bob: ~\n  carol: null\n  dave: ''\n",
     {{"alice", ""}, {"bob", ""}, {"carol", ""}, {"dave", ""}},
     ""},
    {"TaggedScalar", "map:\n  alice: !!str 042\n  bob: !!int 7\n", {{"alice", "042"}, {"bob", "7"}}, ""},
    {"BlockScalar", "map:\n  alice: |\n    photos/alice\n", {{"alice", "photos/alice\n"}}, ""},
    {"OnlyFirstDocument", "map:\n  a: b\n---\nmap: [broken\n", {{"a", "b"}}, ""},
    {"ValueSequence", "map:\n  alice: [a, b]\n", {}, "line 2 col 10: directory is not a scalar"},
    {"ValueMapping", "map:\n  alice:\n    x: y\n", {}, "line 3 col 5: directory is not a scalar"},
    {"KeyMapping", "map:\n  ? {a: b}\n  : x\n", {}, "line 2 col 5: user name is not a scalar"},
    {"KeySequence", "map:\n  [a]: x\n", {}, "line 2 col 3: user name is not a scalar"},
    {"TopLevelKeySequence", "[a]: x\nmap: {}\n", {}, "line 1 col 1: key is not a scalar"},
    {"MapScalar", "map: photos\n", {}, "line 1 col 6: map is not a mapping"},
    {"MapSequence", "map:\n  - alice\n", {}, "line 2 col 3: map is not a mapping"},
    {"TopLevelSequence", "- map\n", {}, "line 1 col 1: top level is not a mapping"},
    {"TopLevelScalar", "hello\n", {}, "line 1 col 1: top level is not a mapping"},
    {"DuplicateUser", "map:\n  alice: a\n  bob: b\n  alice: c\n", {}, "line 4 col 3: duplicate key"},
    {"DuplicateUserQuoted", "map:\n  alice: a\n  \"alice\": b\n", {}, "line 3 col 4: duplicate key"},
    {"DuplicateUserFlow", "map: {alice: a, alice: b}\n", {}, "line 1 col 17: duplicate key"},
    {"DuplicateTopLevelKey", "map: {}\nmap: {}\n", {}, "line 2 col 1: duplicate key"},
    {"SyntaxError", "map:\n  alice: [a\n", {}, "line 3 col 1: flow sequence without a closing bracket"},
    {"AliasValue", "base: &d photos\nmap:\n  alice: *d\n", {}, "line 3 col 11: aliases are not supported"},
    {"AliasMap", "base: &m {a: b}\nmap: *m\n", {}, "line 2 col 7: aliases are not supported"},
    // Refused before the reader sees it: libfyaml 0.7.12 never returns from the first one.
    {"InvalidUtf8InDirective", "%\xff\nmap: {}\n", {}, "line 1 col 2: invalid UTF-8"},
    {"InvalidUtf8InValue", "map:\n  alice: caf\xe9\n", {}, "line 2 col 13: invalid UTF-8"},
};

// The case name becomes the last part of the test name, so each must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(FileContents, LoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& tested) { return tested.param.name; });

// The read fails before any parsing, so the message carries the path and no line or column.
TEST_F(TempDir, MissingFileGivesTheSystemReason) {
    const std::string path = dir_ + "/absent.yaml";
    const Result<UserMap> got = LoadUserMap(path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "open " + path + ": no such file or directory");
    EXPECT_EQ(got.error().code, Code::NotFound);
}

// A directory can be opened for reading and fails only at the read itself, which is why this
// message starts with "read" and the one for a missing file with "open".
TEST_F(TempDir, DirectoryGivesTheSystemReason) {
    const Result<UserMap> got = LoadUserMap(dir_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "read " + dir_ + ": is a directory");
}

struct ResolveCase {
    std::string value;
    std::string want;     // when it resolves
    std::string wantErr;  // when it fails
};

// Quoting keeps an empty value visible in the test output.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << text::Quote(c.value); }

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, CleansAndChecks) {
    // The outer braces initialize UserMap, the next its Map, and the innermost the single name and
    // directory pair.
    const UserMap users{{{"alice", GetParam().value}}};
    const Result<std::string> got = users.Resolve("alice");
    if (GetParam().wantErr.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, GetParam().want);
    } else {
        // The streamed value is evaluated only when the assertion fails, which is when got does
        // hold a directory.
        ASSERT_FALSE(got.ok()) << *got;
        EXPECT_EQ(got.error().message, GetParam().wantErr);
    }
}

// The refusal depends on the cleaned form: "a/.." becomes "." and "/.." becomes "/", so both fail.
// "../elsewhere" and "/family/bob" pass, because confinement is left to UserRoot. An empty value
// fails before cleaning, hence the different error.
INSTANTIATE_TEST_SUITE_P(
    Values, ResolveTest,
    ::testing::Values(
        ResolveCase{"photos/alice", "photos/alice", ""}, ResolveCase{"photos//alice/", "photos/alice", ""},
        ResolveCase{"./photos/./alice", "photos/alice", ""}, ResolveCase{"photos/x/../alice", "photos/alice", ""},
        ResolveCase{"/family/bob", "/family/bob", ""}, ResolveCase{"../elsewhere", "../elsewhere", ""},
        ResolveCase{"..", "..", ""}, ResolveCase{"042", "042", ""}, ResolveCase{"true", "true", ""},
        ResolveCase{".", "", "invalid target dir"}, ResolveCase{"./", "", "invalid target dir"},
        ResolveCase{"/", "", "invalid target dir"}, ResolveCase{"//", "", "invalid target dir"},
        ResolveCase{"a/..", "", "invalid target dir"}, ResolveCase{"/..", "", "invalid target dir"},
        ResolveCase{"photos/..", "", "invalid target dir"}, ResolveCase{"", "", "no mapping for user \"alice\""}));

// The parameterized suite is registered as Values/ResolveTest, so these plain tests can share its
// name without sharing its fixture.
TEST(ResolveTest, UnknownUser) {
    const UserMap users{{{"alice", "photos/alice"}}};
    const Result<std::string> got = users.Resolve("bob");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "no mapping for user \"bob\"");
    EXPECT_EQ(got.error().code, Code::NotFound);
}

// Neither case nor surrounding spaces are normalized, and an empty name is looked up like any
// other.
TEST(ResolveTest, NamesCompareByteForByte) {
    const UserMap users{{{"alice", "photos/alice"}}};
    for (const char* name : {"Alice", "alice ", " alice", ""}) {
        const Result<std::string> got = users.Resolve(name);
        EXPECT_FALSE(got.ok()) << name;
    }
}

// The name holds a quote, a newline, a backslash and a byte that is not UTF-8. The raw string
// shows each as a visible escape, so the message stays on one line.
TEST(ResolveTest, FailureQuotesTheName) {
    const UserMap users;
    const Result<std::string> got = users.Resolve("a\"b\nc\\d\xff");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, R"(no mapping for user "a\"b\nc\\d\xff")");
}

struct UserRootCase {
    std::string value;
    std::string want;     // when it derives
    std::string wantErr;  // when it fails
};

void PrintTo(const UserRootCase& c, std::ostream* os) { *os << text::Quote(c.value); }

class UserRootTest : public ::testing::TestWithParam<UserRootCase> {};

// The media root is fixed at "/media", which the expected paths in the table rely on.
TEST_P(UserRootTest, Derives) {
    const UserMap users{{{"alice", GetParam().value}}};
    const Result<std::string> got = UserRoot(users, "/media", "alice");
    if (GetParam().wantErr.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, GetParam().want);
    } else {
        ASSERT_FALSE(got.ok()) << *got;
        EXPECT_EQ(got.error().message, GetParam().wantErr);
    }
}

// The joined path is what counts: "../media/family" leaves "/media" and comes back, so it is
// accepted, while "../other" ends at "/other" and is refused. A leading slash still means beneath
// the root. The last two cases already fail in Resolve, before any join.
INSTANTIATE_TEST_SUITE_P(UserDirs, UserRootTest,
                         ::testing::Values(UserRootCase{"family", "/media/family", ""},
                                           UserRootCase{"/family", "/media/family", ""},
                                           UserRootCase{"../other", "", "path escapes root"},
                                           UserRootCase{"../media/family", "/media/family", ""},
                                           UserRootCase{"../media", "/media", ""},
                                           UserRootCase{"/", "", "invalid target dir"},
                                           UserRootCase{"", "", "no mapping for user \"alice\""}));

TEST(UserRootTest, FromALoadedFile) {
    char tmpl[] = "/tmp/usermap_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/users.yaml";
    std::ofstream(path) << "map:\n  alice: photos/alice\n  bob:\n";
    const Result<UserMap> users = LoadUserMap(path);
    // The file is removed before the first check on the result, so a failed assertion leaves
    // nothing behind; the loaded map no longer needs it.
    std::remove(path.c_str());
    ::rmdir(tmpl);
    ASSERT_TRUE(users.ok()) << users.error().message;

    const Result<std::string> alice = UserRoot(*users, "/srv/media", "alice");
    ASSERT_TRUE(alice.ok()) << alice.error().message;
    EXPECT_EQ(*alice, "/srv/media/photos/alice");

    // "bob:" has a null value, which loads as an empty directory and therefore counts as no
    // mapping.
    const Result<std::string> bob = UserRoot(*users, "/srv/media", "bob");
    ASSERT_FALSE(bob.ok());
    EXPECT_EQ(bob.error().message, "no mapping for user \"bob\"");
}

}  // namespace
}  // namespace vandrel::usermap
