/*
 * Runs the descriptor and file helpers against real files, folders and a FIFO in a temporary
 * directory made anew for each SysTest case. Error texts are compared in full, so a change of
 * wording in the syserr unit shows up here as well. WriteLine is tested apart, with several
 * threads sharing one pipe.
 */
#include "internal/sys/sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vandrel::sys {
namespace {

class SysTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vandrel-sys-XXXXXX";
        // mkdtemp writes the final name over the X's, so tmpl has to be a writable array and not a
        // pointer to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(SysTest, WrittenFileReadsBackWhole) {
    const std::string path = dir_ + "/f";
    // Larger than ReadFile's 64 KiB buffer: these 200 KiB and three bytes need at least four
    // reads, so the pieces must be joined in order.
    std::string data(200 * 1024, 'x');
    data += "end";
    {
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.ok());
        ASSERT_TRUE(WriteAll(fd.get(), data, path).ok());
        ASSERT_TRUE(fd.Close(path).ok());
        // Close has given up the descriptor, so the destructor at the end of this block has
        // nothing left to close.
        EXPECT_FALSE(fd.ok());
    }
    auto got = ReadFile(path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, data);
}

TEST_F(SysTest, ErrorsNameTheCallAndPath) {
    auto missing = ReadFile(dir_ + "/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, Code::NotFound);
    EXPECT_EQ(missing.error().message, "open " + dir_ + "/none: no such file or directory");

    // A folder passes OpenFile, so the failure comes from the read and the message names that
    // call. EISDIR has no code of its own and maps to Unknown.
    auto dir = ReadFile(dir_);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().code, Code::Unknown);
    EXPECT_EQ(dir.error().message, "read " + dir_ + ": is a directory");

    // The explicit length keeps the NUL inside the string; without it the path would be just "a".
    EXPECT_FALSE(ReadFile(std::string("a\0b", 3)).ok());

    // A FIFO would hold a read until something writes to it: refused at once instead.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto piped = ReadFile(fifo);
    ASSERT_FALSE(piped.ok());
    EXPECT_EQ(piped.error().message, "open " + fifo + ": no such device or address");
    // Linux opens a FIFO at once for O_RDWR, so there ENXIO can only come from the file type
    // check. With O_WRONLY and no reader, the non-blocking open itself fails with ENXIO.
    for (const int flags : {O_WRONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR}) {
        errno = 0;
        EXPECT_EQ(OpenFile(fifo, flags, 0600), -1) << flags;
        EXPECT_EQ(errno, ENXIO) << flags;
    }
    const int file = OpenFile(dir_ + "/made", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(::fcntl(file, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(file, F_GETFD) & FD_CLOEXEC);
    ::close(file);
    // A descriptor open only for reading makes write fail with EBADF.
    Fd readOnly(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto written = WriteAll(readOnly.get(), "x", "d");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "write d: bad file descriptor");
}

TEST_F(SysTest, SyncDir) {
    EXPECT_TRUE(SyncDir(dir_).ok());
    auto missing = SyncDir(dir_ + "/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "open " + dir_ + "/none: no such file or directory");
}

TEST_F(SysTest, FdClosesOnceWhenMovedOrReset) {
    Fd a(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int raw = a.get();
    Fd b(std::move(a));
    EXPECT_FALSE(a.ok());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.get(), raw);
    b.reset();
    // fcntl fails on a number that is no longer open. Nothing may open a descriptor between the
    // reset and this check, as it could be given the same number.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "reset closes";
}

// Threads write lines of one size into a pipe that a slow reader empties; every line read
// back must be one of them, whole. A line longer than the pipe's buffer can only stay
// whole if its writers take turns.
TEST(WriteLineTest, LinesFromManyThreadsStayWholeInAPipe) {
    // PIPE_BUF is the longest line written without the lock; 100 KiB is more than a default Linux
    // pipe holds.
    for (const std::size_t size : {std::size_t{100}, std::size_t{PIPE_BUF}, std::size_t{100 * 1024}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        Fd readEnd(fds[0]);
        Fd writeEnd(fds[1]);
        constexpr int kThreads = 4;
        constexpr int kLines = 20;
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                const std::string line = std::string(size - 1, static_cast<char>('a' + t)) + '\n';
                for (int i = 0; i < kLines; ++i) WriteLine(writeEnd.get(), line);
            });
        }
        std::string got;
        // The reader has to run before the writers are joined: the large lines fill the pipe, and
        // the writers would then block for good.
        std::thread reader([&] {
            char buf[1000];
            for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
                got.append(buf, static_cast<std::size_t>(n));
        });
        for (auto& w : writers) w.join();
        // read gives 0 only once the write end is closed, so this must come before joining the
        // reader.
        writeEnd.reset();
        reader.join();
        std::map<char, int> whole;
        for (std::size_t at = 0; at < got.size();) {
            const std::size_t end = got.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "size " << size;
            const std::string_view line(got.data() + at, end - at);
            ASSERT_EQ(line.size(), size - 1) << "size " << size;
            // Each thread writes a single letter, so a second letter in a line means that two
            // writers were mixed.
            ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "size " << size;
            ++whole[line[0]];
            at = end + 1;
        }
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(whole[static_cast<char>('a' + t)], kLines) << "size " << size;
    }
}

}  // namespace
}  // namespace vandrel::sys
