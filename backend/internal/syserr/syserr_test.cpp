/*
 * Compares the messages with literal system texts, so the expectations hold while no locale with
 * other wording is set. The parameterised suite checks the reason for each errno; the plain tests
 * check how the operation and paths are joined in front of it.
 */
#include "internal/syserr/syserr.hpp"

#include <cerrno>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vandrel::syserr {
namespace {

struct ReasonCase {
    int err;
    std::string want;
};

// Found by GoogleTest through argument-dependent lookup; output then shows the text instead of the
// struct's raw bytes.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.want; }

class ReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTest, IsLowerCaseSystemText) { EXPECT_EQ(Reason(GetParam().err), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Errnos, ReasonTest,
    ::testing::Values(ReasonCase{ENOENT, "no such file or directory"}, ReasonCase{EEXIST, "file exists"},
                      ReasonCase{ENOTEMPTY, "directory not empty"}, ReasonCase{EINVAL, "invalid argument"},
                      ReasonCase{EACCES, "permission denied"}, ReasonCase{ENOSPC, "no space left on device"},
                      ReasonCase{EFBIG, "file too large"}, ReasonCase{EISDIR, "is a directory"},
                      ReasonCase{EXDEV, "invalid cross-device link"}));

TEST(TextTest, NamesOperationAndPath) {
    EXPECT_EQ(Text("open", "/srv/tus/abc.info", ENOENT), "open /srv/tus/abc.info: no such file or directory");
}

// The space and the relative form have to come through without quoting or normalising.
TEST(TextTest, KeepsPathAsGiven) { EXPECT_EQ(Text("stat", "rel/ x", ENOTDIR), "stat rel/ x: not a directory"); }

TEST(LinkTextTest, NamesBothPaths) {
    EXPECT_EQ(LinkText("rename", "/a/x", "/b/y", EXDEV), "rename /a/x /b/y: invalid cross-device link");
}

}  // namespace
}  // namespace vandrel::syserr
