#include "tus/locker.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vandrel::tus {
namespace {

// A script of Lock and Unlock calls on one Locker, with what each Lock must give.
enum Op { kLock, kUnlock };

struct Step {
    Op op;
    const char* id;
    bool taken = true;  // for a Lock
};

TEST(LockerTest, ScriptsOfLockAndUnlock) {
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"SecondLockFailsUntilUnlocked", {{kLock, "a"}, {kLock, "a", false}, {kUnlock, "a"}, {kLock, "a"}}},
        {"DifferentIdsAreIndependent", {{kLock, "a"}, {kLock, "b"}, {kUnlock, "b"}, {kLock, "a", false}}},
        {"UnlockingAnIdNotHeldChangesNothing", {{kUnlock, "never"}, {kLock, "a"}, {kUnlock, "b"}, {kLock, "a", false}}},
    };
    for (const auto& [name, steps] : cases) {
        Locker locks;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            if (step.op == kUnlock) {
                locks.Unlock(step.id);
                continue;
            }
            const Result<void> got = locks.Lock(step.id);
            ASSERT_EQ(got.ok(), step.taken) << name << ", step " << i;
            if (!got) {
                EXPECT_EQ(got.error().message, "file currently locked") << name << ", step " << i;
                EXPECT_EQ(got.error().code, Code::Unavailable) << name << ", step " << i;
            }
        }
    }
}

TEST(LockGuardTest, UnlocksWhenDestroyed) {
    Locker locks;
    {
        Result<LockGuard> guard = locks.Acquire("a");
        ASSERT_TRUE(guard.ok());
        EXPECT_TRUE(guard->owns());
        EXPECT_EQ(guard->id(), "a");
        const Result<LockGuard> second = locks.Acquire("a");
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().message, "file currently locked");
    }
    EXPECT_TRUE(locks.Acquire("a").ok());
}

TEST(LockGuardTest, MovedGuardUnlocksOnce) {
    Locker locks;
    LockGuard outer;
    {
        Result<LockGuard> guard = locks.Acquire("a");
        ASSERT_TRUE(guard.ok());
        // After the move only outer refers to the table, so the end of this scope must not release
        // "a".
        outer = std::move(*guard);
        EXPECT_FALSE(guard->owns());
    }
    EXPECT_TRUE(outer.owns());
    EXPECT_FALSE(locks.Lock("a").ok());  // the moved-from guard gave nothing back

    // "b" is taken without a guard and checked at the end, to show that no guard released it along
    // the way.
    ASSERT_TRUE(locks.Lock("b").ok());
    outer.Unlock();
    EXPECT_FALSE(outer.owns());
    outer.Unlock();  // a second call must not free "a" held by someone else now
    ASSERT_TRUE(locks.Lock("a").ok());
    // Assignment unlocks the target first. Since outer is already empty, "a", taken directly just
    // above, must stay held.
    outer = LockGuard();
    EXPECT_FALSE(locks.Lock("a").ok());
    EXPECT_FALSE(locks.Lock("b").ok());
}

// The guard for "a" takes over "b": "a" becomes free at once, while "b" stays held under its new
// guard.
TEST(LockGuardTest, AssigningOverAHeldGuardReleasesItsId) {
    Locker locks;
    Result<LockGuard> a = locks.Acquire("a");
    Result<LockGuard> b = locks.Acquire("b");
    ASSERT_TRUE(a.ok() && b.ok());
    *a = std::move(*b);
    EXPECT_EQ(a->id(), "b");
    EXPECT_TRUE(locks.Lock("a").ok());
    EXPECT_FALSE(locks.Lock("b").ok());
}

// More IDs than the table has stripes, so that some share one: each stays its own.
TEST(LockerTest, ManyIdsAreIndependent) {
    Locker locks;
    std::vector<std::string> ids;
    for (int i = 0; i < 500; ++i) ids.push_back("id-" + std::to_string(i));
    for (const auto& id : ids) EXPECT_TRUE(locks.Lock(id).ok()) << id;
    for (const auto& id : ids) EXPECT_FALSE(locks.Lock(id).ok()) << id;
    for (std::size_t i = 0; i < ids.size(); i += 2) locks.Unlock(ids[i]);
    // Only the even positions were released, so locking works there and fails at the odd ones,
    // even where both share a stripe.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(locks.Lock(ids[i]).ok(), i % 2 == 0) << ids[i];
}

TEST(LockerTest, ExactlyOneOfManyRacingThreadsWins) {
    Locker locks;
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            if (locks.Lock("same").ok()) ++wins;
        });
    }
    // Joining first makes sure that all sixteen attempts are counted.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
}

namespace net = boost::asio;
using namespace std::chrono_literals;

// One I/O thread, as the server runs them: an io_context of its own, run by one thread.
class Loop {
public:
    Loop() : work_(net::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Loop() {
        work_.reset();
        thread_.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    template <class F>
    void Spawn(F f) {
        net::co_spawn(io_, std::move(f), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    }

private:
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::thread thread_;
};

// What one waiting request came away with.
struct Outcome {
    bool got = false;
    std::string error;
};

// Starts a request for id on loop; the outcome is set once its wait is over, and, when
// keep is set, the ID is held until keep is made ready.
std::future<Outcome> Wait(Loop& loop, Locker& locks, std::string id, std::chrono::milliseconds wait, bool ask,
                          std::shared_future<void> keep = {}) {
    auto done = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> result = done->get_future();
    loop.Spawn([&locks, id = std::move(id), wait, ask, done, keep]() -> httpd::Task<void> {
        Result<LockGuard> guard = co_await locks.AcquireWithin(id, wait, ask);
        Outcome o;
        o.got = guard.ok();
        if (!guard) o.error = guard.error().message;
        if (guard && keep.valid()) {
            done->set_value(o);
            // Holding the ID on this thread blocks it, which only this request needs.
            keep.wait();
            co_return;
        }
        if (guard) guard->Unlock();
        done->set_value(o);
    });
    return result;
}

TEST(LockerWaitTest, AWaiterGetsTheIdWhenItsHolderGivesItBack) {
    Locker locks;
    Loop loop;
    Result<LockGuard> holder = locks.Acquire("a");
    ASSERT_TRUE(holder.ok());
    std::promise<void> asked;
    holder->OnReleaseRequest([&] { asked.set_value(); });
    std::promise<void> letGo;
    std::future<Outcome> waiter = Wait(loop, locks, "a", 60s, true, letGo.get_future().share());
    asked.get_future().wait();  // it waits now, and has asked the holder to let go
    holder->Unlock();
    const Outcome o = waiter.get();
    EXPECT_TRUE(o.got) << o.error;
    EXPECT_FALSE(locks.Lock("a").ok()) << "the waiter holds it";
    letGo.set_value();
}

TEST(LockerWaitTest, AWaitThatRunsOutAnswersLockedAndLeavesNoTrace) {
    Locker locks;
    Loop loop;
    Result<LockGuard> holder = locks.Acquire("a");
    ASSERT_TRUE(holder.ok());
    for (const auto wait : {0ms, 20ms}) {
        const Outcome o = Wait(loop, locks, "a", wait, true).get();
        EXPECT_FALSE(o.got);
        EXPECT_EQ(o.error, "file currently locked");
    }
    // The waiter that gave up is not handed the ID: it is free once given back.
    holder->Unlock();
    EXPECT_TRUE(locks.Lock("a").ok());
}

TEST(LockerWaitTest, AFreeIdIsTakenAtOnce) {
    Locker locks;
    Loop loop;
    EXPECT_TRUE(Wait(loop, locks, "a", 0ms, true).get().got);
    EXPECT_TRUE(locks.Lock("a").ok()) << "the waiter's guard gave it back";
}

TEST(LockerWaitTest, WaitersAreServedInTheOrderTheyCame) {
    Locker locks;
    Loop loop;
    Result<LockGuard> holder = locks.Acquire("a");
    ASSERT_TRUE(holder.ok());
    std::atomic<int> asked{0};
    holder->OnReleaseRequest([&] { asked.fetch_add(1); });
    std::vector<int> order;
    std::mutex mu;
    std::vector<std::future<Outcome>> waiters;
    std::vector<std::promise<void>> done(3);
    for (int i = 0; i < 3; ++i) {
        auto finished = std::make_shared<std::promise<Outcome>>();
        waiters.push_back(finished->get_future());
        loop.Spawn([&, i, finished]() -> httpd::Task<void> {
            Result<LockGuard> guard = co_await locks.AcquireWithin("a", 60s, true);
            {
                std::lock_guard hold(mu);
                order.push_back(i);
            }
            if (guard) guard->Unlock();
            finished->set_value(Outcome{guard.ok(), guard ? "" : guard.error().message});
        });
        // Each is queued before the next comes: it has asked the holder by then.
        while (asked.load() < i + 1) std::this_thread::yield();
    }
    // Taking it without waiting, while others wait, is refused.
    EXPECT_FALSE(locks.Lock("a").ok());
    holder->Unlock();
    for (auto& w : waiters) EXPECT_TRUE(w.get().got);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(locks.Lock("a").ok());
}

TEST(LockerWaitTest, TheReleaseRequestReachesAHolderThatSaysHowOnlyLater) {
    Locker locks;
    Loop loop;
    Result<LockGuard> holder = locks.Acquire("a");
    ASSERT_TRUE(holder.ok());
    std::atomic<int> first{0}, second{0};
    holder->OnReleaseRequest([&] { first.fetch_add(1); });
    std::promise<void> letGo;
    std::future<Outcome> waiter = Wait(loop, locks, "a", 60s, true, letGo.get_future().share());
    while (first.load() == 0) std::this_thread::yield();  // it waits now
    // A holder that could not be asked, and then says how: asked at once, as a waiter
    // that may ask is there.
    holder->OnReleaseRequest(nullptr);
    holder->OnReleaseRequest([&] { second.fetch_add(1); });
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(first.load(), 1);
    holder->Unlock();
    EXPECT_TRUE(waiter.get().got);
    letGo.set_value();
}

TEST(LockerWaitTest, AWaiterThatDoesNotAskLeavesTheHolderAlone) {
    Locker locks;
    Loop loop;
    Result<LockGuard> holder = locks.Acquire("a");
    ASSERT_TRUE(holder.ok());
    std::atomic<int> asked{0};
    holder->OnReleaseRequest([&] { asked.fetch_add(1); });
    const Outcome o = Wait(loop, locks, "a", 20ms, false).get();
    EXPECT_FALSE(o.got);
    EXPECT_EQ(asked.load(), 0);
    // Nor when the holder says how only while such a waiter waits.
    std::future<Outcome> quiet = Wait(loop, locks, "a", 20ms, false);
    holder->OnReleaseRequest([&] { asked.fetch_add(1); });
    EXPECT_FALSE(quiet.get().got);
    EXPECT_EQ(asked.load(), 0);
    // One that asks does, and the hand-over clears the holder's way of being asked.
    std::promise<void> letGo;
    std::future<Outcome> asking = Wait(loop, locks, "a", 60s, true, letGo.get_future().share());
    while (asked.load() == 0) std::this_thread::yield();
    holder->Unlock();
    EXPECT_TRUE(asking.get().got);
    Loop other;  // the holder's own thread is blocked while it holds the ID
    const Outcome after = Wait(other, locks, "a", 20ms, true).get();
    EXPECT_FALSE(after.got);
    EXPECT_EQ(asked.load(), 1) << "the old holder was asked again";
    letGo.set_value();
}

// Many requests on several I/O threads for one ID: one at a time, none lost.
TEST(LockerWaitTest, HandOversAcrossThreadsKeepOneHolderAtATime) {
    Locker locks;
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> inside{0}, most{0}, failed{0};
    int count = 0;  // guarded by the lock alone
    std::atomic<int> finished{0};
    std::promise<void> all;
    {
        std::vector<std::unique_ptr<Loop>> loops;
        for (int t = 0; t < kThreads; ++t) loops.push_back(std::make_unique<Loop>());
        for (int i = 0; i < kThreads * kEach; ++i) {
            loops[i % kThreads]->Spawn([&]() -> httpd::Task<void> {
                Result<LockGuard> guard = co_await locks.AcquireWithin("same", 60s, true);
                if (!guard) {
                    failed.fetch_add(1);
                } else {
                    const int now = inside.fetch_add(1) + 1;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                    ++count;
                    inside.fetch_sub(1);
                }
                if (finished.fetch_add(1) + 1 == kThreads * kEach) all.set_value();
            });
        }
        all.get_future().wait();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(count, kThreads * kEach);
    EXPECT_TRUE(locks.Lock("same").ok());
}

}  // namespace
}  // namespace vandrel::tus
