#include "main/login_limit.hpp"

#include <gtest/gtest.h>

#include "main/settings.hpp"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
using Clock = LoginLimiter::Clock;

TEST(LoginLimiter, RefusesAfterTheLimitUntilTheWindowEnds) {
    LoginLimiter l(3, 60s);
    const auto t0 = Clock::time_point{} + 1000s;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l.Acquire("a", t0 + 1s * i), 0s) << i;
        l.Failed("a");
    }
    EXPECT_EQ(l.Acquire("a", t0 + 10s), 50s);
    EXPECT_EQ(l.Acquire("a", t0 + 59s + 500ms), 1s);  // never less than one second
    EXPECT_EQ(l.Acquire("b", t0 + 10s), 0s);          // other keys are not touched
    EXPECT_EQ(l.Acquire("a", t0 + 60s), 0s);          // a new window
}

TEST(LoginLimiter, ReleasedAttemptsDoNotCount) {
    LoginLimiter l(2, 60s);
    const auto t0 = Clock::time_point{} + 1000s;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(l.Acquire("a", t0), 0s) << i;
        l.Release("a");
    }
    EXPECT_EQ(l.Size(), 0u);
    EXPECT_EQ(l.Acquire("a", t0), 0s);
    EXPECT_EQ(l.Acquire("a", t0), 0s);
    EXPECT_GT(l.Acquire("a", t0), 0s);
}

TEST(LoginLimiter, ConcurrentAttemptsReserveTheirPlace) {
    // Ten guesses in flight at once: only the limit get through before any answer.
    LoginLimiter l(4, 60s);
    const auto t0 = Clock::time_point{} + 1000s;
    int through = 0;
    for (int i = 0; i < 10; ++i) through += l.Acquire("a", t0) == 0s ? 1 : 0;
    EXPECT_EQ(through, 4);
}

// A flood of new keys neither grows the table nor forgets a limited key: keys with no
// failures go first, then keys below the limit; when all are limited a new key is not counted.
TEST(LoginLimiter, AFullTableNeverForgetsALimitedKey) {
    LoginLimiter l(2, 60s, 100);
    const auto t0 = Clock::time_point{} + 1000s;
    for (int i = 0; i < 2; ++i) {
        l.Acquire("victim", t0);
        l.Failed("victim");
    }
    l.Acquire("once", t0);
    l.Failed("once");
    for (int i = 0; i < 10'000; ++i) {
        const std::string k = "guess" + std::to_string(i);
        l.Acquire(k, t0 + 1s);
        if (i % 2 == 0) l.Failed(k);  // half of them fail once, half stay in flight
    }
    EXPECT_LE(l.Size(), 100u);
    EXPECT_GT(l.Acquire("victim", t0 + 2s), 0s);
    // Once every key is limited, a new one is let through but not counted.
    LoginLimiter full(1, 60s, 10);
    for (int i = 0; i < 10; ++i) {
        const std::string k = "k" + std::to_string(i);
        full.Acquire(k, t0);
        full.Failed(k);
    }
    EXPECT_EQ(full.Acquire("new", t0), 0s);
    full.Failed("new");
    EXPECT_EQ(full.Size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_GT(full.Acquire("k" + std::to_string(i), t0 + 1s), 0s) << i;
}

TEST(LoginLimiter, ExpiredWindowsAreForgotten) {
    LoginLimiter l(2, 60s);
    const auto t0 = Clock::time_point{} + 1000s;
    for (int i = 0; i < 50; ++i) {
        l.Acquire("k" + std::to_string(i), t0);
        l.Failed("k" + std::to_string(i));
    }
    EXPECT_EQ(l.Size(), 50u);
    l.Acquire("late", t0 + 61s);
    EXPECT_EQ(l.Size(), 1u);
}

TEST(LoginLimiter, ZeroTurnsItOff) {
    LoginLimiter l(0, 60s);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(l.Acquire("a"), 0s);
    EXPECT_EQ(l.Size(), 0u);
}

TEST(LoginLimiter, Keys) {
    struct Case {
        std::string remote, forwarded, key, client;
    };
    const Case cases[] = {
        {"127.0.0.1:5000", "", "127.0.0.1", "127.0.0.1"},
        {"[::1]:5000", "", "::/64", "::1"},
        {"", "", "", ""},
        // Behind a proxy on the same host, the client it names.
        {"127.0.0.1:5000", "10.0.0.1, 192.0.2.7", "forwarded 192.0.2.7", "192.0.2.7"},
        {"[::1]:5000", " 192.0.2.7 ", "forwarded 192.0.2.7", "192.0.2.7"},
        {"127.0.0.1:5000", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "forwarded 2001:db8:1:2::/64",
         "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
        {"127.0.0.1:5000", "[2001:DB8::1]", "forwarded 2001:db8::/64", "2001:db8::1"},
        {"127.0.0.1:5000", "::ffff:192.0.2.8", "forwarded 192.0.2.8", "192.0.2.8"},
        // What is not an address is not believed.
        {"127.0.0.1:5000", std::string(100, 'x'), "127.0.0.1", "127.0.0.1"},
        {"127.0.0.1:5000", "192.0.2.7:80", "127.0.0.1", "127.0.0.1"},
        {"127.0.0.1:5000", "unknown", "127.0.0.1", "127.0.0.1"},
        // Anyone else could name any address.
        {"192.0.2.1:5000", "198.51.100.1", "192.0.2.1", "192.0.2.1"},
        // One IPv6 subscriber is one client, whichever of its addresses it uses.
        {"[2001:db8:5:6:1::9]:443", "", "2001:db8:5:6::/64", "2001:db8:5:6:1::9"},
        {"[2001:db8:5:6:ffff::1]:443", "", "2001:db8:5:6::/64", "2001:db8:5:6:ffff::1"},
        {"[::ffff:192.0.2.3]:80", "", "192.0.2.3", "192.0.2.3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AddressKey(c.remote, c.forwarded), c.key) << c.remote << " / " << c.forwarded;
        EXPECT_EQ(ClientAddress(c.remote, c.forwarded), c.client) << c.remote << " / " << c.forwarded;
    }
    EXPECT_EQ(NameKey("ALICE"), "alice");
    EXPECT_EQ(NameKey(std::string(5000, 'x')).size(), 256u);
}

// --- delays per name

TEST(LoginDelays, TwoFreeFailuresThenDoublingDelays) {
    LoginDelays d(LoginDelays::Options{});
    const auto t0 = Clock::time_point{} + 1000s;
    auto t = t0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(d.Acquire("bob", t), 0s) << i;
        d.Failed("bob", t);
    }
    // 5 s, then 10, 20, ... up to five minutes.
    for (const auto want : {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}) {
        EXPECT_EQ(d.Acquire("bob", t), want);
        EXPECT_EQ(d.Acquire("bob", t + want - 1s), 1s);
        t += want;
        ASSERT_EQ(d.Acquire("bob", t), 0s);
        d.Failed("bob", t);
    }
    EXPECT_EQ(d.Acquire("carol", t), 0s);  // other names are not touched
    // A success forgets the failures.
    t += 300s;
    ASSERT_EQ(d.Acquire("bob", t), 0s);
    d.Succeeded("bob");
    EXPECT_EQ(d.Size(), 1u);  // carol's attempt is still in flight
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(d.Acquire("bob", t), 0s) << i;
        d.Failed("bob", t);
    }
    EXPECT_EQ(d.Acquire("bob", t), 5s);
}

TEST(LoginDelays, AttemptsInFlightHoldTheirPlace) {
    LoginDelays d(LoginDelays::Options{});
    const auto t0 = Clock::time_point{} + 1000s;
    int through = 0;
    for (int i = 0; i < 30; ++i) through += d.Acquire("alice", t0) == 0s ? 1 : 0;
    EXPECT_EQ(through, 2);
    // Those that brought no verdict give their place back.
    d.Release("alice");
    d.Release("alice");
    EXPECT_EQ(d.Size(), 0u);
    EXPECT_EQ(d.Acquire("alice", t0), 0s);
}

TEST(LoginDelays, FailuresAreForgottenAfterAnHourOfQuiet) {
    LoginDelays d(LoginDelays::Options{});
    const auto t0 = Clock::time_point{} + 1000s;
    for (int i = 0; i < 5; ++i) {
        d.Acquire("bob", t0 + 300s * i);
        d.Failed("bob", t0 + 300s * i);
    }
    EXPECT_GT(d.Acquire("bob", t0 + 1201s), 0s);
    EXPECT_EQ(d.Acquire("x", t0 + 1200s + 3600s), 0s);
    EXPECT_EQ(d.Acquire("bob", t0 + 1200s + 3600s), 0s);
}

// A flood of names cannot push the one being guessed out: a full table of delayed names
// refuses a new name instead.
TEST(LoginDelays, AFullTableNeverForgetsADelayedName) {
    LoginDelays::Options o;
    o.capacity = 50;
    LoginDelays d(o);
    const auto t0 = Clock::time_point{} + 1000s;
    for (int i = 0; i < 2; ++i) {
        d.Acquire("victim", t0);
        d.Failed("victim", t0);
    }
    for (int i = 0; i < 10'000; ++i) {
        const std::string k = "name" + std::to_string(i);
        if (d.Acquire(k, t0) == 0s) d.Failed(k, t0);
    }
    EXPECT_LE(d.Size(), 50u);
    EXPECT_EQ(d.Acquire("victim", t0 + 1s), 4s);
    // Filled with delayed names only, it takes no new one.
    LoginDelays full(o);
    for (int i = 0; i < 50; ++i) {
        for (int j = 0; j < 2; ++j) {
            full.Acquire("k" + std::to_string(i), t0);
            full.Failed("k" + std::to_string(i), t0);
        }
    }
    EXPECT_GT(full.Acquire("new", t0), 0s);
    EXPECT_EQ(full.Size(), 50u);
}

TEST(LoginDelays, OffLetsEverythingThrough) {
    LoginDelays d(LoginDelays::Options{.off = true});
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(d.Acquire("a"), 0s);
        d.Failed("a");
    }
    EXPECT_EQ(d.Size(), 0u);
}

}  // namespace
}  // namespace vandrel::app
