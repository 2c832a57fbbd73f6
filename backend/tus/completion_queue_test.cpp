/*
 * Checks the hand-over between offering coroutines on an io_context and a consumer calling Take.
 * The first two tests use poll to bring coroutines to the point where they wait, so they need no
 * sleeps; the others run the consumer on a thread of its own.
 */
#include "tus/completion_queue.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vandrel::tus {
namespace {

namespace net = boost::asio;

UploadEvent Event(std::string id) {
    UploadEvent e;
    e.Upload.ID = std::move(id);
    return e;
}

TEST(CompletionQueueTest, AnOfferWaitsUntilTheConsumerTakesIt) {
    CompletionQueue queue;
    net::io_context io;
    bool offered = false;
    net::co_spawn(
        io,
        [&]() -> httpd::Task<void> {
            co_await queue.Offer(Event("a"));
            offered = true;
        },
        net::detached);
    // Runs the coroutine up to its suspension in Offer and returns, as nothing more is ready.
    io.poll();
    io.restart();
    EXPECT_FALSE(offered) << "nobody has taken the event yet";

    std::optional<UploadEvent> taken;
    std::thread consumer([&] { taken = queue.Take(); });
    // Blocks until Take posts the resumption; the offer's work guard keeps the context from
    // returning early.
    io.run_one();  // the consumer wakes the offering coroutine on its own executor
    consumer.join();
    EXPECT_TRUE(offered);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->Upload.ID, "a");
}

TEST(CompletionQueueTest, WaitingOffersAreTakenInTheOrderTheyBeganToWait) {
    CompletionQueue queue;
    net::io_context io;
    int offered = 0;
    for (const char* id : {"a", "b", "c", "d"}) {
        net::co_spawn(
            io,
            [&, id]() -> httpd::Task<void> {
                co_await queue.Offer(Event(id));
                ++offered;
            },
            net::detached);
    }
    io.poll();  // each offer in turn begins to wait
    io.restart();
    EXPECT_EQ(offered, 0);
    for (const char* id : {"a", "b", "c", "d"}) {
        // Does not block, since all four offers are queued. The coroutines resume only in io.run
        // below, which is why the count is checked after it.
        const std::optional<UploadEvent> e = queue.Take();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->Upload.ID, id);
    }
    io.run();
    EXPECT_EQ(offered, 4);
}

// Offers come both while the consumer waits in Take and while it works on the one before.
// None is lost, and the events of one offerer keep their order.
TEST(CompletionQueueTest, EveryOfferIsTakenWhetherTheConsumerWaitsOrWorks) {
    constexpr int kEvents = 200;
    CompletionQueue queue;
    std::vector<std::string> taken;
    std::thread consumer([&] {
        while (auto e = queue.Take()) taken.push_back(e->Upload.ID);
    });
    net::io_context io;
    std::atomic<int> done{0};
    // Two offering coroutines, each offering its events one after the other.
    for (const char* who : {"x", "y"}) {
        net::co_spawn(
            io,
            [&, who]() -> httpd::Task<void> {
                for (int i = 0; i < kEvents; ++i) {
                    co_await queue.Offer(Event(who + std::to_string(i)));
                    ++done;
                }
            },
            net::detached);
    }
    // Returns once both coroutines have finished, so every event has been taken before Close.
    io.run();
    EXPECT_EQ(done.load(), 2 * kEvents);
    queue.Close();
    consumer.join();
    ASSERT_EQ(taken.size(), 2u * kEvents);
    // The next number expected from x and from y. After x0 and x1 the next x must be x2, however
    // many y events come between; the interleaving itself is left open.
    int next[2] = {0, 0};
    for (const std::string& id : taken) {
        const int who = id[0] == 'x' ? 0 : 1;
        EXPECT_EQ(id.substr(1), std::to_string(next[who]++)) << "events of one offerer out of order";
    }
}

TEST(CompletionQueueTest, TakeEndsOnceClosed) {
    CompletionQueue queue;
    // Starts with a value, so that finding it empty proves Take returned nullopt.
    std::optional<UploadEvent> taken = Event("never");
    std::thread consumer([&] { taken = queue.Take(); });
    queue.Close();
    consumer.join();
    EXPECT_FALSE(taken.has_value());
    EXPECT_FALSE(queue.Take().has_value());
}

}  // namespace
}  // namespace vandrel::tus
