#include "internal/sys/nowait.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vandrel::sys::nowait {
namespace {

class NoWait : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nowait-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const char* name : {"/small", "/big"}) ::unlink((dir_ + name).c_str());
        ::rmdir(dir_.c_str());
    }
    std::string Write(const char* name, const std::string& text) {
        const std::string path = dir_ + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(NoWait, ReadsAndSizesCachedFiles) {
    const std::string path = Write("/small", "{\"ID\":\"x\"}");
    const FileText t = ReadSmallFile(path, 64);
    EXPECT_EQ(t.err, 0);
    EXPECT_EQ(t.text, "{\"ID\":\"x\"}");
    const FileSize s = SizeOf(path);
    EXPECT_EQ(s.err, 0);
    EXPECT_EQ(s.size, 10);
    // Exactly the limit is still whole; one byte over is refused.
    EXPECT_EQ(ReadSmallFile(path, 10).text.size(), 10u);
    EXPECT_EQ(ReadSmallFile(path, 9).err, EFBIG);
    EXPECT_TRUE(ReadSmallFile(path, 9).text.empty());
}

TEST_F(NoWait, FailuresCarryTheirErrno) {
    struct Case {
        std::string path;
        int err;
    };
    const Case cases[] = {
        {dir_ + "/missing", ENOENT},
        {dir_ + "/missing/below", ENOENT},
        {std::string("/tmp/a\0b", 8), EINVAL},
    };
    for (const auto& c : cases) {
        // A name never looked up needs the disk to say it is missing; once looked up,
        // the cache knows.
        (void)::access(c.path.c_str(), F_OK);
        EXPECT_EQ(ReadSmallFile(c.path, 64).err, c.err) << c.path;
        EXPECT_EQ(SizeOf(c.path).err, c.err) << c.path;
    }
    EXPECT_NE(ReadSmallFile(dir_, 64).err, 0);  // EISDIR, or EAGAIN: ask the waiting way
}

TEST_F(NoWait, UnknownNamesAreNotLookedUpOnDisk) {
    const std::string path = dir_ + "/never-seen";
    const int err = SizeOf(path).err;
    EXPECT_TRUE(err == EAGAIN || err == ENOENT) << err;
}

TEST_F(NoWait, OpensButNeverMakesOrTruncates) {
    const std::string path = Write("/small", "x");
    for (const int flags : {O_WRONLY | O_TRUNC, O_RDONLY | O_TRUNC, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_EXCL}) {
        errno = 0;
        EXPECT_EQ(Open(path, flags), -1) << flags;
        EXPECT_EQ(errno, EINVAL) << flags;
    }
    errno = 0;
    EXPECT_EQ(Open(dir_, O_TMPFILE | O_WRONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR}) {
        const int fd = Open(path, flags);
        ASSERT_GE(fd, 0) << flags;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);  // blocking, as asked
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, flags & O_ACCMODE);
        ::close(fd);
    }
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");  // nothing was truncated
}

// A link is never followed, wherever it leads.
TEST_F(NoWait, LinksAreNotFollowed) {
    const std::string target = Write("/small", "x");
    const std::string path = dir_ + "/link";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    (void)::access(path.c_str(), F_OK);
    EXPECT_EQ(ReadSmallFile(path, 64).err, ELOOP);
    EXPECT_EQ(SizeOf(path).err, ELOOP);
    EXPECT_EQ(Open(path, O_WRONLY | O_NOFOLLOW), -1);
    ::unlink(path.c_str());
}

// A FIFO (say, one planted where an upload's file should be) would hold an open until
// its other end is opened: the calls give an answer at once instead.
TEST_F(NoWait, FifosNeverHoldTheCaller) {
    const std::string path = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    (void)::access(path.c_str(), F_OK);  // into the lookup cache
    for (const int flags : {O_WRONLY | O_APPEND, O_RDONLY}) {
        errno = 0;
        EXPECT_EQ(Open(path, flags), -1) << flags;
        EXPECT_EQ(errno, ENXIO) << flags;
    }
    EXPECT_EQ(ReadSmallFile(path, 64).err, ENXIO);
    ::unlink(path.c_str());
}

// Pages dropped from the cache are not read from the disk: the read says EAGAIN (or,
// where the file system keeps everything in memory, gives the whole text).
TEST_F(NoWait, UncachedPagesAreNotWaitedFor) {
    const std::string big(256 * 1024, 'x');
    const std::string path = Write("/big", big);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    const FileText t = ReadSmallFile(path, big.size());
    if (t.err == 0) EXPECT_EQ(t.text, big);
    else EXPECT_EQ(t.err, EAGAIN);
}

}  // namespace
}  // namespace vandrel::sys::nowait
