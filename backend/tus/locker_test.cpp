/*
 * Exercises the lock table directly and through its guards. Most checks probe the state by trying
 * to lock an ID: success means it was free, and also takes it, so the order of the lines within a
 * test matters. Each test builds its own table.
 */
#include "tus/locker.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

TEST(LockerTest, SecondLockFailsUntilUnlocked) {
    Locker locks;
    ASSERT_TRUE(locks.Lock("a").ok());
    const Result<void> again = locks.Lock("a");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text, "file currently locked");
    EXPECT_FALSE(again.error().notFound);
    locks.Unlock("a");
    EXPECT_TRUE(locks.Lock("a").ok());
}

TEST(LockerTest, DifferentIdsAreIndependent) {
    Locker locks;
    EXPECT_TRUE(locks.Lock("a").ok());
    EXPECT_TRUE(locks.Lock("b").ok());
    locks.Unlock("b");
    EXPECT_FALSE(locks.Lock("a").ok());
}

// Releasing an unknown ID is harmless, both on an empty table and while another ID is held.
TEST(LockerTest, UnlockingAnIdNotHeldChangesNothing) {
    Locker locks;
    locks.Unlock("never");
    ASSERT_TRUE(locks.Lock("a").ok());
    locks.Unlock("b");
    EXPECT_FALSE(locks.Lock("a").ok());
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
        EXPECT_EQ(second.error().text, "file currently locked");
    }
    // The inner scope has ended and its guard with it, so "a" is free again. The failed second
    // attempt held nothing to give back.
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

}  // namespace
}  // namespace vandrel::tus
