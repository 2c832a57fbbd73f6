/*
 * Checks the lexical path functions against tables of input and expected output, then SafeJoin
 * against a real working directory. In the parameterized join suites an empty expected path means
 * the join must be refused with Code::Escapes. Absolute roots are handled as text alone, so
 * "/media" need not exist on the machine. The fixture near the end changes the working directory
 * of the whole process, so its tests must not run at the same time as others in that process.
 */
#include "internal/fs/fs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vandrel::fs {
namespace {

struct CleanCase {
    std::string in;
    std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CleanCase; failures then show the quoted input.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << "\"" << c.in << "\""; }

class CleanTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanTest, Cleans) { EXPECT_EQ(Clean(GetParam().in), GetParam().want); }

// "a/../../x" pushes "a", pops it at the first "..", and keeps the second because a relative path
// has nothing left to remove: "../x". In "/../../x" both are dropped at the root. A backslash is
// an ordinary character, so "a\\b/.." is one element and its removal, which leaves ".".
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanTest,
    ::testing::Values(CleanCase{"", "."}, CleanCase{".", "."}, CleanCase{"./", "."}, CleanCase{"/", "/"},
                      CleanCase{"//", "/"}, CleanCase{"abc", "abc"}, CleanCase{"abc/", "abc"},
                      CleanCase{"a//b///c", "a/b/c"}, CleanCase{"/abc/def/", "/abc/def"}, CleanCase{"./a/./b/.", "a/b"},
                      CleanCase{"a/../b", "b"}, CleanCase{"a/..", "."}, CleanCase{"..", ".."},
                      CleanCase{"../..", "../.."}, CleanCase{"../x", "../x"}, CleanCase{"a/../../x", "../x"},
                      CleanCase{"/..", "/"}, CleanCase{"/../../x", "/x"}, CleanCase{"/a/b/../../..", "/"},
                      CleanCase{"a\\b/..", "."}, CleanCase{"...", "..."}, CleanCase{"a/.../b", "a/.../b"}));

struct JoinCase {
    std::string rel;
    std::string want;  // empty: refused with Escaped()
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << "\"" << c.rel << "\""; }

class SafeJoinFamilyTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(SafeJoinFamilyTest, ConfinesBeneathRoot) {
    const Result<std::string> got = SafeJoin("/media/family", GetParam().rel);
    if (GetParam().want.empty()) {
        // The streamed part is evaluated only when the assertion fails, that is when got holds a
        // path, so *got is not read from an error.
        ASSERT_FALSE(got.ok()) << *got;
        EXPECT_EQ(got.error().message, "path escapes root");
        EXPECT_EQ(got.error().code, Code::Escapes);
    } else {
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, GetParam().want);
    }
}

// Only the cleaned result counts, not the way there: "a/../../family/x" climbs to "/media" and
// comes back to "/media/family/x", while "a/../.." ends at "/media" and is refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, SafeJoinFamilyTest,
    ::testing::Values(JoinCase{"", "/media/family"}, JoinCase{"/", "/media/family"},
                      JoinCase{"Holidays/2024.01.02.Trip.jpg", "/media/family/Holidays/2024.01.02.Trip.jpg"},
                      JoinCase{"/etc/passwd", "/media/family/etc/passwd"}, JoinCase{"//x//y/", "/media/family/x/y"},
                      JoinCase{"a/../b", "/media/family/b"}, JoinCase{"a/../../family/x", "/media/family/x"},
                      JoinCase{"..", ""}, JoinCase{"../family2/x", ""}, JoinCase{"a/../..", ""},
                      JoinCase{"/../family", "/media/family"}, JoinCase{"a\\..\\..", "/media/family/a\\..\\.."}));

// The user-root derivation is SafeJoin of the media root and the user directory.
class SafeJoinMediaTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(SafeJoinMediaTest, DerivesUserRoot) {
    const Result<std::string> got = SafeJoin("/media", GetParam().rel);
    if (GetParam().want.empty()) {
        ASSERT_FALSE(got.ok()) << *got;
        EXPECT_EQ(got.error().message, "path escapes root");
        EXPECT_EQ(got.error().code, Code::Escapes);
    } else {
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, GetParam().want);
    }
}

// "../media" lands on the root itself and is admitted. "../mediax" becomes "/mediax", which starts
// with the text "/media" but has "x" where a "/" must follow.
INSTANTIATE_TEST_SUITE_P(UserDirs, SafeJoinMediaTest,
                         ::testing::Values(JoinCase{"family", "/media/family"}, JoinCase{"/family", "/media/family"},
                                           JoinCase{"../other", ""}, JoinCase{"../media/family", "/media/family"},
                                           JoinCase{"../media", "/media"}, JoinCase{"../mediax", ""}));

// Parent works on the text as given, without cleaning: in "a/b/" the last slash is the trailing
// one, so "a/b" comes back. "/" is its own parent, so a loop that climbs with Parent has to stop
// there.
TEST(ParentTest, WhatComesBeforeTheLastSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"/m/a/b.jpg", "/m/a"}, {"/b.jpg", "/"}, {"/", "/"}, {"a/b", "a"}, {"b", ""}, {"", ""}, {"a/b/", "a/b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Parent(in), want) << in;
}

// The join cleans to "/media/family2", which begins with all 13 characters of the root; the
// character at index 13 is "2" and not "/", and that alone refuses it.
TEST(SafeJoinTest, WholeElementsOnly) {
    const Result<std::string> got = SafeJoin("/media/family", "../family2");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "path escapes root");
    EXPECT_EQ(got.error().code, Code::Escapes);
}

TEST(SafeJoinTest, UncleanRootIsCleanedFirst) {
    const Result<std::string> got = SafeJoin("/media//family/", "x/");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, "/media/family/x");
}

// Surplus ".." elements are dropped at the leading "/", so "../../x" gives "/x" and no input can
// leave this root.
TEST(SafeJoinTest, FileSystemRootAdmitsEverythingBeneathIt) {
    for (const auto& [rel, want] :
         {std::pair{"", "/"}, {"/", "/"}, {"etc/passwd", "/etc/passwd"}, {"../../x", "/x"}, {"a//b/", "/a/b"}}) {
        const Result<std::string> got = SafeJoin("/", rel);
        ASSERT_TRUE(got.ok()) << rel << ": " << got.error().message;
        EXPECT_EQ(*got, want) << rel;
    }
}

// Changes the working directory for one test and puts it back afterwards.
class WorkingDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        saved_ = buf;
        char tmpl[] = "/tmp/fs_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        // The directory is read back instead of reusing dir_, because getcwd reports the path with
        // symbolic links resolved and /tmp may itself be a link.
        char real[4096];
        ASSERT_NE(::getcwd(real, sizeof real), nullptr);
        cwd_ = real;
    }
    // Steps out of the directory before removing it. The result of rmdir is ignored, since a test
    // may already have removed the directory.
    void TearDown() override {
        ASSERT_EQ(::chdir(saved_.c_str()), 0);
        ::rmdir(dir_.c_str());
    }

    std::string saved_, dir_, cwd_;
};

TEST_F(WorkingDirTest, RelativeRootResolvesAgainstWorkingDirectory) {
    Result<std::string> got = SafeJoin("media", "family");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, cwd_ + "/media/family");

    got = SafeJoin("media", "../other");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "path escapes root");
    EXPECT_EQ(got.error().code, Code::Escapes);
}

// With an empty root no separator is inserted, so "x/y" stays relative and resolves against the
// working directory.
TEST_F(WorkingDirTest, EmptyRootIsTheWorkingDirectory) {
    Result<std::string> got = SafeJoin("", "");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, cwd_);

    got = SafeJoin("", "x/y");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, cwd_ + "/x/y");

    got = SafeJoin("", "//x");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, cwd_ + "/x");
}

TEST_F(WorkingDirTest, LostWorkingDirectoryPassesTheSystemError) {
    // The process stays in the removed directory, so getcwd fails with ENOENT; only ERANGE makes
    // Absolute try again.
    ASSERT_EQ(::rmdir(dir_.c_str()), 0);
    Result<std::string> got = SafeJoin("media", "x");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "getwd: no such file or directory");

    // An absolute root never needs the working directory.
    got = SafeJoin("/media", "x");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, "/media/x");
}

}  // namespace
}  // namespace vandrel::fs
