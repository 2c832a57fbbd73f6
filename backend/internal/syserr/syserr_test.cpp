/*
 * Checks the syserr texts and codes with tables of cases run through parameterized tests. One
 * table feeds both ReasonTest tests, so each errno is checked for its reason, its code and the
 * errors built from it. A second table gives RelativeTo a text, a root and the expected result.
 */
#include "internal/syserr/syserr.hpp"

#include <cerrno>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vandrel::syserr {
namespace {

// One errno with its expected reason and code. The reason is also the tail of the full messages
// the tests put together.
struct ReasonCase {
    int err;
    std::string want;
    Code code;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so it must
// stay in the namespace of ReasonCase.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.want; }

class ReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTest, IsLowerCaseSystemText) { EXPECT_EQ(Reason(GetParam().err), GetParam().want); }

// Both builders must agree with CodeOf and differ only in how many paths the message names.
TEST_P(ReasonTest, FailuresCarryTheCodeOfTheirErrno) {
    const ReasonCase& c = GetParam();
    EXPECT_EQ(CodeOf(c.err), c.code);
    const Error one = Failure("open", "/a/x", c.err);
    EXPECT_EQ(one.code, c.code);
    EXPECT_EQ(one.message, "open /a/x: " + c.want);
    const Error two = LinkFailure("rename", "/a/x", "/b/y", c.err);
    EXPECT_EQ(two.code, c.code);
    EXPECT_EQ(two.message, "rename /a/x /b/y: " + c.want);
}

// The reasons are the C library's English texts with the first letter lowered, so they hold for
// glibc in the default locale. ENOTEMPTY, EINVAL, ENOSPC, EISDIR and EXDEV cover the fallback to
// Unknown.
INSTANTIATE_TEST_SUITE_P(Errnos, ReasonTest,
                         ::testing::Values(ReasonCase{ENOENT, "no such file or directory", Code::NotFound},
                                           ReasonCase{EEXIST, "file exists", Code::Exists},
                                           ReasonCase{ENOTEMPTY, "directory not empty", Code::Unknown},
                                           ReasonCase{EINVAL, "invalid argument", Code::Unknown},
                                           ReasonCase{EACCES, "permission denied", Code::Denied},
                                           ReasonCase{EPERM, "operation not permitted", Code::Denied},
                                           ReasonCase{ENOSPC, "no space left on device", Code::Unknown},
                                           ReasonCase{EFBIG, "file too large", Code::TooLarge},
                                           ReasonCase{ENAMETOOLONG, "file name too long", Code::TooLarge},
                                           ReasonCase{EISDIR, "is a directory", Code::Unknown},
                                           ReasonCase{EXDEV, "invalid cross-device link", Code::Unknown}));

TEST(TextTest, NamesOperationAndPath) {
    EXPECT_EQ(Text("open", "/srv/tus/abc.info", ENOENT), "open /srv/tus/abc.info: no such file or directory");
}

// Paths are neither quoted nor escaped: the space in this one goes into the message as it is.
TEST(TextTest, KeepsPathAsGiven) { EXPECT_EQ(Text("stat", "rel/ x", ENOTDIR), "stat rel/ x: not a directory"); }

TEST(LinkTextTest, NamesBothPaths) {
    EXPECT_EQ(LinkText("rename", "/a/x", "/b/y", EXDEV), "rename /a/x /b/y: invalid cross-device link");
}

struct RelativeCase {
    std::string text;
    std::string root;
    std::string want;
};

// Shows a failing case by its input, as the expected text alone would not tell which root was
// used.
void PrintTo(const RelativeCase& c, std::ostream* os) { *os << c.text << " below " << c.root; }

class RelativeToTest : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeToTest, NamesNoAbsolutePath) {
    EXPECT_EQ(RelativeTo(GetParam().text, GetParam().root), GetParam().want);
}

// In "rename /m/alice /m/alice/in" the first match is followed by a space and becomes ".", while
// the second is followed by a slash and leaves "in". In "/m/alice/a/m/alice" the later match
// follows a letter, not a space, so it is copied unchanged. "/etc without reason" has no ": " to
// cut at and gives the fixed text. The empty root replaces nothing, so the absolute path is cut
// out whole.
INSTANTIATE_TEST_SUITE_P(
    Texts, RelativeToTest,
    ::testing::Values(
        RelativeCase{"open /m/alice/x/y: permission denied", "/m/alice", "open x/y: permission denied"},
        RelativeCase{"open /m/alice: no such file or directory", "/m/alice", "open .: no such file or directory"},
        RelativeCase{"rename /m/alice/a /m/alice/b c: file exists", "/m/alice", "rename a b c: file exists"},
        RelativeCase{"rename /m/alice /m/alice/in: invalid argument", "/m/alice", "rename . in: invalid argument"},
        // A name that only starts with the root's text is another place: op and reason alone.
        RelativeCase{"open /m/alice2/x: permission denied", "/m/alice", "open: permission denied"},
        RelativeCase{"rename /store/id /m/alice/x: permission denied", "/m/alice", "rename: permission denied"},
        // The root's text inside a name below it is part of that name.
        RelativeCase{"remove /m/alice/a/m/alice: directory not empty", "/m/alice",
                     "remove a/m/alice: directory not empty"},
        RelativeCase{"upload directory does not exist: /s/tus", "/s/tus", "upload directory does not exist: ."},
        RelativeCase{"write /s/tus/0a: no space left on device", "/s/tus", "write 0a: no space left on device"},
        RelativeCase{"no path here", "/m", "no path here"},
        RelativeCase{"/etc without reason", "/m", "file system failure"},
        RelativeCase{"open /m/x: invalid argument", "", "open: invalid argument"}));

}  // namespace
}  // namespace vandrel::syserr
