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
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l.Acquire("a", t0 + 1s * i), 0s) << i;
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

TEST(LoginLimiter, ManyKeysStayWithinCapacity) {
    LoginLimiter l(2, 60s, 100);
    const auto t0 = Clock::time_point{} + 1000s;
    l.Acquire("victim", t0);
    l.Acquire("victim", t0);
    for (int i = 0; i < 10'000; ++i) l.Acquire("name" + std::to_string(i), t0 + 1s);
    EXPECT_LE(l.Size(), 100u);
    // The oldest window went first; the newest keys are still counted.
    EXPECT_EQ(l.Acquire("victim", t0 + 2s), 0s);
    EXPECT_EQ(l.Acquire("name9999", t0 + 2s), 0s);
    EXPECT_GT(l.Acquire("name9999", t0 + 2s), 0s);
}

TEST(LoginLimiter, ExpiredWindowsAreForgotten) {
    LoginLimiter l(2, 60s);
    const auto t0 = Clock::time_point{} + 1000s;
    for (int i = 0; i < 50; ++i) l.Acquire("k" + std::to_string(i), t0);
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
    EXPECT_EQ(AddressKey("127.0.0.1:5000"), "127.0.0.1");
    EXPECT_EQ(AddressKey("[::1]:5000"), "[::1]");
    EXPECT_EQ(AddressKey(""), "");
    // Behind a proxy on the same host, the client it names.
    EXPECT_EQ(AddressKey("127.0.0.1:5000", "10.0.0.1, 192.0.2.7"), "forwarded 192.0.2.7");
    EXPECT_EQ(AddressKey("[::1]:5000", " 192.0.2.7 "), "forwarded 192.0.2.7");
    EXPECT_EQ(AddressKey("127.0.0.1:5000", std::string(100, 'x')), "127.0.0.1");
    EXPECT_EQ(AddressKey("127.0.0.1:5000", ""), "127.0.0.1");
    // Anyone else could name any address.
    EXPECT_EQ(AddressKey("192.0.2.1:5000", "198.51.100.1"), "192.0.2.1");
    EXPECT_EQ(NameKey("ALICE"), "alice");
    EXPECT_EQ(NameKey(std::string(5000, 'x')).size(), 256u);
}

}  // namespace
}  // namespace vandrel::app
