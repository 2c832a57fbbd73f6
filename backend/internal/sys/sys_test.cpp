#include "internal/sys/sys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vandrel::sys {
namespace {

class SysTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vandrel-sys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(SysTest, WrittenFileReadsBackWhole) {
    const std::string path = dir_ + "/f";
    std::string data(200 * 1024, 'x');
    data += "end";
    {
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.ok());
        ASSERT_TRUE(WriteAll(fd.get(), data, path).ok());
        ASSERT_TRUE(fd.Close(path).ok());
        EXPECT_FALSE(fd.ok());
    }
    auto got = ReadFile(path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, data);
}

TEST_F(SysTest, ErrorsNameTheCallAndPath) {
    auto missing = ReadFile(dir_ + "/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().notFound);
    EXPECT_EQ(missing.error().text, "open " + dir_ + "/none: no such file or directory");

    auto dir = ReadFile(dir_);
    ASSERT_FALSE(dir.ok());
    EXPECT_FALSE(dir.error().notFound);
    EXPECT_EQ(dir.error().text, "read " + dir_ + ": is a directory");

    EXPECT_FALSE(ReadFile(std::string("a\0b", 3)).ok());
    Fd readOnly(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto written = WriteAll(readOnly.get(), "x", "d");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().text, "write d: bad file descriptor");
}

TEST_F(SysTest, SyncDir) {
    EXPECT_TRUE(SyncDir(dir_).ok());
    auto missing = SyncDir(dir_ + "/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "open " + dir_ + "/none: no such file or directory");
}

TEST_F(SysTest, FdClosesOnceWhenMovedOrReset) {
    Fd a(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int raw = a.get();
    Fd b(std::move(a));
    EXPECT_FALSE(a.ok());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.get(), raw);
    b.reset();
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "reset closes";
}

}  // namespace
}  // namespace vandrel::sys
