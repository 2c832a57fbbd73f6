/*
 * Runs Lstat on real entries in a temporary directory made afresh for each test, checking kind,
 * size and exact error texts.
 */
#include "internal/fs/ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vandrel::fs {
namespace {

class OpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ops-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

    std::string dir_;
};

TEST_F(OpsTest, LstatTellsFilesFoldersAndLinksApart) {
    std::ofstream(P("file")) << "12345";
    ASSERT_EQ(::mkdir(P("dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("dir", P("link").c_str()), 0);
    EXPECT_EQ(Lstat(P("file"))->size, 5);
    EXPECT_FALSE(Lstat(P("file"))->isDir);
    EXPECT_TRUE(Lstat(P("dir"))->isDir);
    EXPECT_EQ(Lstat(P("dir"))->size, 0);
    EXPECT_FALSE(Lstat(P("link"))->isDir) << "a link to a folder is no folder";
    // The size of a link is the length of its target text, and "dir" has 3 characters.
    EXPECT_EQ(Lstat(P("link"))->size, 3);
    const auto missing = Lstat(P("missing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, Code::NotFound);
    EXPECT_EQ(missing.error().message, "lstat " + P("missing") + ": no such file or directory");
    // The explicit length of 8 keeps the NUL and the "name" after it; built from the literal
    // alone, the string would end at "bad" and the lookup would fail as not found instead.
    const std::string nul("bad\0name", 8);
    EXPECT_EQ(Lstat(P(nul)).error().message, "lstat " + P(nul) + ": invalid argument");
}

}  // namespace
}  // namespace vandrel::fs
