#include "filing/folder_flusher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vandrel::filing {
namespace {

namespace stdfs = std::filesystem;
constexpr std::chrono::milliseconds kNoGap{0};

// Two folders, and a flush that writes down what it flushed and can be held up.
class FolderFlusherTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vandrel-flusher-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        stdfs::create_directories(top_ + "/a");
        stdfs::create_directories(top_ + "/b");
    }
    void TearDown() override { stdfs::remove_all(top_); }

    sys::Fd Open(const std::string& name) const {
        return sys::Fd(::open((top_ + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    // Called on the flusher's thread only, so the log needs no lock of its own beyond
    // the one that orders it against the finishing steps.
    // A flush of the folder failing_ names fails with EIO.
    FolderFlusher::Flush Recording() {
        return [this](int fd) {
            ++entered_;
            if (hold_.valid()) hold_.wait();
            std::lock_guard lock(mu_);
            log_.push_back("flush");
            struct stat st {};
            const bool fails = !failing_.empty() && ::fstat(fd, &st) == 0 && st.st_ino == Inode(failing_);
            return fails ? EIO : 0;
        };
    }
    ino_t Inode(const std::string& name) const {
        struct stat st {};
        return ::stat((top_ + "/" + name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Writes down the filing's name, and the error its flush gave if any.
    FolderFlusher::Then Finish(const std::string& name) {
        return [this, name](int err) {
            std::lock_guard lock(mu_);
            log_.push_back(err == 0 ? name : name + " " + std::to_string(err));
            ++finished_;
        };
    }

    // Until the flusher is inside its first flush (and so holds its first round).
    void AwaitFirstFlush() const {
        for (int i = 0; i < 10'000 && entered_ == 0; ++i) ::usleep(1000);
        ASSERT_GT(entered_.load(), 0);
    }

    std::string top_;
    std::string failing_;
    std::atomic<int> entered_{0};
    std::atomic<int> finished_{0};
    std::shared_future<void> hold_;
    std::mutex mu_;
    std::vector<std::string> log_;
};

TEST_F(FolderFlusherTest, ARoundFlushesEachFolderOnceThenFinishesInOrder) {
    std::promise<void> release;
    hold_ = release.get_future().share();
    FolderFlusher flusher(16, kNoGap, Recording());
    // The first filing holds the flusher in its flush while the next five gather.
    flusher.Add(Open("a"), Finish("first"));
    AwaitFirstFlush();
    flusher.Add(Open("a"), Finish("a1"));
    flusher.Add(Open("b"), Finish("b1"));
    flusher.Add(Open("a"), Finish("a2"));
    flusher.Add(sys::Fd(), Finish("dry run"));
    flusher.Add(Open("b"), Finish("b2"));
    release.set_value();
    flusher.Close();
    const std::vector<std::string> want{"flush", "first", "flush", "flush", "a1", "b1", "a2", "dry run", "b2"};
    EXPECT_EQ(log_, want);
}

TEST_F(FolderFlusherTest, AFailedFlushIsToldToEveryFilingOfItsFolderAndNoOther) {
    std::promise<void> release;
    hold_ = release.get_future().share();
    failing_ = "b";
    FolderFlusher flusher(16, kNoGap, Recording());
    flusher.Add(Open("a"), Finish("first"));
    AwaitFirstFlush();
    flusher.Add(Open("b"), Finish("b1"));
    flusher.Add(Open("a"), Finish("a1"));
    flusher.Add(Open("b"), Finish("b2"));
    flusher.Add(sys::Fd(), Finish("dry run"));
    release.set_value();
    flusher.Close();
    const std::string eio = " " + std::to_string(EIO);
    const std::vector<std::string> want{"flush", "first", "flush", "flush", "b1" + eio, "a1", "b2" + eio, "dry run"};
    EXPECT_EQ(log_, want);

    // After the close, on the caller's thread, the same.
    log_.clear();
    flusher.Add(Open("b"), Finish("late"));
    EXPECT_EQ(log_, (std::vector<std::string>{"flush", "late" + eio}));
}

TEST_F(FolderFlusherTest, CloseFinishesEverythingAndLaterFilingsFinishOnTheCaller) {
    FolderFlusher flusher(4, kNoGap, Recording());
    for (int i = 0; i < 20; ++i) flusher.Add(Open(i % 2 ? "a" : "b"), Finish("f" + std::to_string(i)));
    flusher.Close();
    std::vector<std::string> finished;
    for (const auto& e : log_)
        if (e != "flush") finished.push_back(e);
    ASSERT_EQ(finished.size(), 20U);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(finished[i], "f" + std::to_string(i));

    log_.clear();
    flusher.Add(Open("a"), Finish("late"));
    EXPECT_EQ(log_, (std::vector<std::string>{"flush", "late"}));
}

TEST_F(FolderFlusherTest, FilingsWithinTheGapShareTheNextRoundAndCloseCutsItShort) {
    FolderFlusher flusher(16, std::chrono::hours{1}, Recording());
    flusher.Add(Open("a"), Finish("first"));  // the first round starts at once
    for (int i = 0; i < 10'000 && finished_ == 0; ++i) ::usleep(1000);
    ASSERT_EQ(finished_.load(), 1);
    EXPECT_EQ(log_, (std::vector<std::string>{"flush", "first"}));
    flusher.Add(Open("a"), Finish("a1"));
    flusher.Add(Open("b"), Finish("b1"));
    flusher.Add(Open("a"), Finish("a2"));
    ::usleep(100'000);
    EXPECT_EQ(entered_.load(), 1) << "a round started within the gap";
    flusher.Close();
    const std::vector<std::string> want{"flush", "first", "flush", "flush", "a1", "b1", "a2"};
    EXPECT_EQ(log_, want);
}

TEST_F(FolderFlusherTest, AFullFlusherHoldsTheProcessorBack) {
    std::promise<void> release;
    hold_ = release.get_future().share();
    FolderFlusher flusher(2, kNoGap, Recording());
    flusher.Add(Open("a"), Finish("in flush"));  // taken at once, held in its flush
    AwaitFirstFlush();
    flusher.Add(Open("a"), Finish("w1"));
    flusher.Add(Open("a"), Finish("w2"));
    std::atomic<bool> added{false};
    std::thread third([&] {
        flusher.Add(Open("a"), Finish("w3"));
        added = true;
    });
    ::usleep(100'000);
    EXPECT_FALSE(added.load()) << "a third filing was taken while two waited";
    release.set_value();
    third.join();
    EXPECT_TRUE(added.load());
    flusher.Close();
    EXPECT_EQ(log_.back(), "w3");
}

}  // namespace
}  // namespace vandrel::filing
