#include "internal/fs/ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vandrel::fs {
namespace {

class OpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ops-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { (void)RemoveAll(dir_); }

    std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
    void Touch(const std::string& rel, const std::string& content = "x") const { std::ofstream(P(rel)) << content; }

    std::string dir_;
};

TEST_F(OpsTest, ReadDirSortsByteOrderAndSeesLinksAsNoDirectories) {
    Touch("b");
    Touch("B");
    Touch(".hidden");
    ASSERT_EQ(::mkdir(P("a").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(P("a").c_str(), P("link").c_str()), 0);
    auto entries = ReadDir(dir_);
    ASSERT_TRUE(entries.ok()) << entries.error().text;
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name + (e.isDir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B", "a/", "b", "link"}));
}

TEST_F(OpsTest, ErrorTextsNameTheOperationPathAndReason) {
    const std::string kNulName("bad\0name", 8);
    Touch("file");
    ASSERT_EQ(::mkdir(P("full").c_str(), 0755), 0);
    Touch("full/x");
    const std::vector<std::pair<Result<void>, std::string>> cases = {
        {Remove(P("missing")), "remove " + P("missing") + ": no such file or directory"},
        {Remove(P("full")), "remove " + P("full") + ": directory not empty"},
        {RenameNoReplace(P("file"), P("full")), "rename " + P("file") + " " + P("full") + ": file exists"},
        {RenameNoReplace(P("missing"), P("new")),
         "rename " + P("missing") + " " + P("new") + ": no such file or directory"},
        {Remove(P(kNulName)), "remove " + P(kNulName) + ": invalid argument"},
    };
    for (const auto& [result, text] : cases) {
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().text, text);
    }
    EXPECT_EQ(ReadDir(P("file")).error().text, "open " + P("file") + ": not a directory");
}

TEST_F(OpsTest, RenameNeverReplacesAFile) {
    Touch("src", "new");
    Touch("dst", "old");
    EXPECT_FALSE(RenameNoReplace(P("src"), P("dst")).ok());
    std::ifstream in(P("dst"));
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "old");
    EXPECT_TRUE(RenameNoReplace(P("src"), P("moved")).ok());
}

TEST_F(OpsTest, RemoveAllTakesTreesAndMissingPaths) {
    ASSERT_TRUE(MkdirAll(P("t/a/b"), 0755).ok());
    Touch("t/a/b/f");
    ASSERT_TRUE(MkdirAll(P("outside"), 0755).ok());
    Touch("outside/keep");
    ASSERT_EQ(::symlink(P("outside").c_str(), P("t/link").c_str()), 0);
    EXPECT_TRUE(RemoveAll(P("t")).ok());
    EXPECT_NE(::access(P("t").c_str(), F_OK), 0);
    EXPECT_EQ(::access(P("outside/keep").c_str(), F_OK), 0);  // the link went, not what it points to
    EXPECT_TRUE(RemoveAll(P("never-was")).ok());
}

TEST_F(OpsTest, MkdirAllCreatesParentsAndRefusesFiles) {
    EXPECT_TRUE(MkdirAll(P("x/y/z/"), 0755).ok());
    struct stat st {};
    ASSERT_EQ(::stat(P("x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    Touch("plain");
    EXPECT_FALSE(MkdirAll(P("plain/sub"), 0755).ok());
}

}  // namespace
}  // namespace vandrel::fs
