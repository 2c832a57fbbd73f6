/*
 * Tests the batching, limits and shutdown of Rescans against a fake media server whose calls block
 * until the test lets them go. Holding a call keeps a sending thread busy, so the paths added
 * meanwhile pile up in a known order and the tests can tell exactly what the next calls must
 * carry. WaitForCalls comes before those further adds, because until a thread has taken the first
 * path it would still count as pending.
 */
#include "filing/rescans.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vandrel::filing {
namespace {

using Clock = std::chrono::steady_clock;

// A media server that records each call and holds it until released.
class HeldServer {
public:
    Rescans::Send Send() {
        return [this](const std::string& token, const std::vector<Rescans::Change>& changes) {
            std::vector<std::string> paths;
            for (const auto& c : changes) paths.push_back(c.absPath);
            std::unique_lock lock(mu_);
            calls_.emplace_back(token, paths);
            changed_.notify_all();
            // Holds the sending thread here, with mu_ given up while it waits, so that further
            // calls can be recorded. Once open_ is set, later calls pass straight through.
            changed_.wait(lock, [&] { return released_ >= calls_.size() || open_; });
            ++returned_;
            changed_.notify_all();
        };
    }
    Rescans::Dropped Dropped() {
        return [this](std::size_t n) {
            std::lock_guard lock(mu_);
            dropped_ += n;
        };
    }
    // Waits until n calls have arrived.
    void WaitForCalls(std::size_t n) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return calls_.size() >= n; });
    }
    // Waits until n calls have returned.
    void WaitForReturns(std::size_t n) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return returned_ >= n; });
    }
    void ReleaseOne() {
        std::lock_guard lock(mu_);
        ++released_;
        changed_.notify_all();
    }
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns a copy, so a test can look through the calls while sending threads may still be
    // recording.
    std::vector<std::pair<std::string, std::vector<std::string>>> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::size_t DroppedCount() {
        std::lock_guard lock(mu_);
        return dropped_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
    std::size_t released_ = 0;
    std::size_t returned_ = 0;
    std::size_t dropped_ = 0;
    bool open_ = false;
};

using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(RescansTest, PathsWaitingBehindAHeldCallGoTogetherByTokenAndTokenlessOnesRideAlong) {
    HeldServer server;
    // A single thread makes the order of the recorded calls predictable.
    Rescans rescans(server.Send(), {.threads = 1}, server.Dropped());
    rescans.Add("alice", {"/m/a1"});
    server.WaitForCalls(1);  // held: everything below waits behind it
    rescans.Add("bob", {"/m/b1"});
    rescans.Add("", {"/m/recovered"});
    rescans.Add("alice", {"/m/a2"});
    rescans.Add("bob", {"/m/b2"});
    EXPECT_EQ(rescans.Pending(), 4u);
    server.Open();
    rescans.Close(Clock::now() + std::chrono::minutes{1});
    // After a1 the oldest path is b1, so the second call goes out under bob and takes the
    // tokenless path and b2 with it, in queue order. a2 is passed over and goes in the third call.
    const Calls want = {{"alice", {"/m/a1"}}, {"bob", {"/m/b1", "/m/recovered", "/m/b2"}}, {"alice", {"/m/a2"}}};
    EXPECT_EQ(server.Calls(), want);
    EXPECT_EQ(server.DroppedCount(), 0u);
}

TEST(RescansTest, AHeldServerNeverHoldsUpAddAndWhatIsOverTheLimitsIsDroppedAndCounted) {
    HeldServer server;
    Rescans rescans(server.Send(), {.threads = 2, .maxPending = 3, .maxBatch = 2}, server.Dropped());
    // Two different tokens, because two paths of one token could be taken by one thread in a
    // single call, and WaitForCalls(2) would then never return.
    rescans.Add("t", {"/1"});
    rescans.Add("u", {"/2"});
    server.WaitForCalls(2);  // both threads held
    // Five paths meet a limit of three: /3, /4 and /5 wait, /6 and /7 are dropped. The two paths
    // in held calls no longer count as pending.
    for (int i = 3; i <= 7; ++i) rescans.Add("t", {"/" + std::to_string(i)});
    EXPECT_EQ(rescans.Pending(), 3u);
    EXPECT_EQ(server.DroppedCount(), 2u);
    server.Open();
    rescans.Close(Clock::now() + std::chrono::minutes{1});
    const auto calls = server.Calls();
    // Two held calls, then three waiting paths at two to a batch, which makes two more calls.
    ASSERT_EQ(calls.size(), 4u);
    // Only the sum is checked, since either thread may record its call first, as 2 and 1 or as 1
    // and 2.
    EXPECT_EQ(calls[2].second.size() + calls[3].second.size(), 3u) << "a batch holds at most two";
    rescans.Add("t", {"/late"});
    EXPECT_EQ(server.DroppedCount(), 3u) << "a path after Close is dropped";
}

TEST(RescansTest, CloseDropsWhatCannotGoByItsDeadline) {
    HeldServer server;
    // Kept on the heap so that the test can destroy it while its call is still held.
    auto rescans = std::make_unique<Rescans>(server.Send(), Rescans::Limits{.threads = 1}, server.Dropped());
    rescans->Add("t", {"/held"});
    server.WaitForCalls(1);
    rescans->Add("t", {"/waiting"});
    rescans->Add("", {"/tokenless"});
    rescans->Close(Clock::now());
    // /waiting and /tokenless. The path in the held call was already taken from the queue, so it
    // is not counted as dropped.
    EXPECT_EQ(server.DroppedCount(), 2u);
    rescans.reset();  // the held call outlives its Rescans
    server.Open();
    // The send callback points at the local server, so the test has to see the call come back
    // before the server goes out of scope.
    server.WaitForReturns(1);
    EXPECT_EQ(server.Calls().size(), 1u);
}

TEST(RescansTest, TokenlessPathsAloneAreDroppedAtClose) {
    HeldServer server;
    server.Open();
    Rescans rescans(server.Send(), {.threads = 1}, server.Dropped());
    rescans.Add("", {"/recovered"});
    // The minute is not used up: with only tokenless paths queued and no call in flight, Close's
    // condition holds at once.
    rescans.Close(Clock::now() + std::chrono::minutes{1});
    EXPECT_TRUE(server.Calls().empty());
    EXPECT_EQ(server.DroppedCount(), 1u);
}

}  // namespace
}  // namespace vandrel::filing
