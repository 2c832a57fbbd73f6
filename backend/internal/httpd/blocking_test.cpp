/*
 * Checks on which thread Blocking runs its work and where the caller resumes, by recording thread
 * ids inside the work and in the coroutine. The coroutines run on an io_context driven by the
 * test's own thread or by one it starts, and a lane serves only the thread that created it. Gate
 * holds lane workers in place, so the overflow to the shared pool is forced and does not depend on
 * timing.
 */
#include "internal/httpd/blocking.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vandrel::httpd {
namespace {

namespace net = boost::asio;

// Holds work on its pool thread until opened.
class Gate {
public:
    // Counts itself before sleeping, so AwaitWaiting knows the worker is really held. The count
    // never goes down and the gate never closes again: a Wait after Open returns at once.
    void Wait() {
        std::unique_lock lock(mu_);
        ++waiting_;
        // Both kinds of waiter share one condition variable, so waking a single one could pick the
        // wrong kind.
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void AwaitWaiting(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return waiting_ >= n; });
    }
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// An exception from the task is rethrown out of run() and so reaches the test. Without restart()
// the context would stay stopped, and a later run() would return at once.
void RunToEnd(net::io_context& io, Task<void> task) {
    net::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    io.restart();
}

TEST(Blocking, RunsOffTheCallingThreadAndResumesOnIt) {
    for (const bool withLane : {false, true}) {
        net::io_context io;
        std::optional<BlockingLane> lane;
        if (withLane) lane.emplace(2);
        const auto caller = std::this_thread::get_id();
        std::thread::id worker, resumed;
        int answer = 0;
        bool ran = false;
        // The coroutine reaches its captures through the lambda object, a temporary that lives
        // until this statement ends; RunToEnd finishes the task before then.
        RunToEnd(io, [&]() -> Task<void> {
            answer = co_await Blocking([&] {
                worker = std::this_thread::get_id();
                return 42;
            });
            co_await Blocking([&] { ran = true; });
            resumed = std::this_thread::get_id();
        }());
        EXPECT_EQ(answer, 42) << withLane;
        EXPECT_TRUE(ran) << withLane;
        EXPECT_NE(worker, caller) << withLane;
        EXPECT_EQ(resumed, caller) << withLane;
    }
}

// A lane whose workers are all held by slow calls sends further work to the shared
// pool, so one slow disk call never holds up the next; freed workers are used again.
TEST(Blocking, BusyLaneOverflowsToTheSharedPool) {
    net::io_context io;
    BlockingLane lane(2);
    Gate gate;
    std::set<std::thread::id> laneThreads;
    std::thread::id overflow, again;
    int slowDone = 0;
    bool fastDone = false;
    for (int i = 0; i < 2; ++i) {
        net::co_spawn(
            io,
            [&]() -> Task<void> {
                const auto id = co_await Blocking([&] {
                    gate.Wait();
                    return std::this_thread::get_id();
                });
                // This runs after the resume, on the thread in io.run(), so the set and the
                // counter need no lock.
                laneThreads.insert(id);
                ++slowDone;
            },
            net::detached);
    }
    net::co_spawn(
        io,
        [&]() -> Task<void> {
            // The two slow coroutines were spawned first on the same thread, so busy is already 2:
            // this wait and the next call both go to the shared pool.
            co_await Blocking([&] { gate.AwaitWaiting(2); });  // both lane workers are held now
            overflow = co_await Blocking([&] { return std::this_thread::get_id(); });
            fastDone = true;
            // Reached only once the fast call has finished; had it queued behind the held workers,
            // the gate would stay shut and the test would hang.
            gate.Open();
        },
        net::detached);
    io.run();
    io.restart();
    EXPECT_TRUE(fastDone);
    EXPECT_EQ(slowDone, 2);
    EXPECT_EQ(laneThreads.size(), 2u);
    EXPECT_FALSE(laneThreads.count(overflow));
    RunToEnd(io, [&]() -> Task<void> { again = co_await Blocking([&] { return std::this_thread::get_id(); }); }());
    EXPECT_TRUE(laneThreads.count(again));
}

// The current lane is a thread-local pointer, so a newly started thread begins without one.
TEST(Blocking, LaneBelongsToTheThreadThatMadeIt) {
    BlockingLane lane(1);
    std::thread::id laneThread, otherThread;
    {
        net::io_context io;
        RunToEnd(io,
                 [&]() -> Task<void> { laneThread = co_await Blocking([] { return std::this_thread::get_id(); }); }());
    }
    std::thread other([&] {
        net::io_context io;
        RunToEnd(io,
                 [&]() -> Task<void> { otherThread = co_await Blocking([] { return std::this_thread::get_id(); }); }());
    });
    // The join also orders the write of otherThread before the comparison.
    other.join();
    // The other thread has no lane: its work runs on the shared pool, never on this lane.
    EXPECT_NE(laneThread, otherThread);
}

TEST(Blocking, UsableCoresFollowsTheAffinity) {
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(UsableCores(), static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace vandrel::httpd
