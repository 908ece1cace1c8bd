#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread_name.h"
#include "sync/blocking_pool.h"
#include "sync/watch.h"

namespace orvo::sync {
namespace {

TEST(Watch, ReceiversSeeTheNewestValueAndEverySend) {
  Watch<int> watch(0);
  auto receiver = watch.subscribe();
  EXPECT_FALSE(receiver.has_changed());
  int wakes = 0;
  receiver.on_change([&] { ++wakes; });
  watch.send(5);
  watch.send(5);
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow_and_update(), 5);
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(wakes, 2) << "a send of the same value wakes too";
  EXPECT_EQ(watch.receiver_count(), 1u);
  {
    auto moved = std::move(receiver);
    EXPECT_EQ(watch.receiver_count(), 1u);
  }
  EXPECT_EQ(watch.receiver_count(), 0u);
  watch.send(6);
  EXPECT_EQ(wakes, 2) << "a destroyed receiver is no longer woken";
}

TEST(Watch, ManyThreadsSendAndReceive) {
  Watch<int> watch(0);
  std::atomic<int> wakes{0};
  auto receiver = watch.subscribe();
  receiver.on_change([&] { ++wakes; });
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i)
          watch.send(t * 1000 + i);
      });
    }
  }
  EXPECT_EQ(wakes.load(), 4000);
  EXPECT_EQ(watch.version(), 4000u);
}

TEST(BlockingPool, RunsTasksOnItsNamedThreadsAndFinishesThemWhenDestroyed) {
  std::atomic<int> ran{0};
  std::string name;
  std::mutex name_mutex;
  {
    BlockingPool pool(2, "pool-test");
    auto post = pool.executor();
    for (int i = 0; i < 100; ++i) {
      post([&] {
        ++ran;
        std::lock_guard lock(name_mutex);
        name = platform::current_thread_name();
      });
    }
    pool.drain();
    EXPECT_EQ(ran.load(), 100);
    for (int i = 0; i < 10; ++i)
      post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 110) << "tasks posted before destruction still run";
  EXPECT_EQ(name, "pool-test");
}

}  // namespace
}  // namespace orvo::sync
