#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include "platform/thread_name.h"
#include "sync/blocking_pool.h"
#include "sync/shared_buffer.h"
#include "sync/watch.h"

namespace orvo::sync {
namespace {

using namespace std::chrono_literals;

// A flag that threads wait on.
class Flag {
 public:
  // Notifies under the lock, so that a waiter that returns may destroy the flag at once.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return raised_; });
  }
  // False when the deadline passed first.
  bool wait_for(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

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

// The first receiver's wake-up holds the send up while the second receiver is destroyed, then
// destroys its own receiver.
TEST(Watch, AReceiverDestroyedDuringASendIsNeverWoken) {
  Watch<int> watch(0);
  std::optional<Watch<int>::Receiver> first(watch.subscribe());
  std::optional<Watch<int>::Receiver> second(watch.subscribe());
  Flag in_first_wake;
  Flag second_destroyed;
  std::atomic<bool> second_woken_after_destruction{false};
  first->on_change([&] {
    in_first_wake.raise();
    second_destroyed.wait();
    first.reset();
  });
  second->on_change([&] { second_woken_after_destruction = second_destroyed.wait_for(0ms); });

  std::jthread sender([&] { watch.send(1); });
  in_first_wake.wait();
  second.reset();
  second_destroyed.raise();
  sender.join();
  EXPECT_FALSE(second_woken_after_destruction.load());
  EXPECT_FALSE(first) << "a wake-up destroyed its own receiver";
  EXPECT_EQ(watch.receiver_count(), 0u);
}

TEST(Watch, DestroyingAReceiverWaitsOutItsRunningWakeUp) {
  Watch<int> watch(0);
  std::optional<Watch<int>::Receiver> receiver(watch.subscribe());
  Flag waking;
  Flag destroyed;
  std::atomic<bool> destroyed_while_waking{false};
  receiver->on_change([&] {
    waking.raise();
    // Gives a destructor that does not wait every chance to return meanwhile.
    destroyed_while_waking = destroyed.wait_for(2s);
  });
  std::jthread sender([&] { watch.send(1); });
  waking.wait();
  receiver.reset();
  destroyed.raise();
  sender.join();
  EXPECT_FALSE(destroyed_while_waking.load());
}

TEST(Watch, ReceiversLearnThatTheSenderIsGone) {
  auto watch = std::make_unique<Watch<int>>(0);
  auto woken = watch->subscribe();
  auto waiting = watch->subscribe();
  int wakes = 0;
  woken.on_change([&] { ++wakes; });
  watch->send(1);
  EXPECT_TRUE(waiting.wait_for_change()) << "a send ends the wait";
  EXPECT_EQ(waiting.borrow_and_update(), 1);
  EXPECT_FALSE(woken.sender_gone());

  auto wait = std::async(std::launch::async, [&] { return waiting.wait_for_change(); });
  watch.reset();
  EXPECT_FALSE(wait.get()) << "the wait ends without a change";
  EXPECT_TRUE(woken.sender_gone());
  EXPECT_TRUE(waiting.sender_gone());
  EXPECT_EQ(wakes, 2) << "one send, and once more when the sender went";
  EXPECT_FALSE(waiting.wait_for_change()) << "no wait once the sender is gone";
}

TEST(BlockingPool, AThrowingJobIsReportedAndThePoolGoesOn) {
  BlockingPool pool(1, "pool-test");
  std::promise<JobResult<int>> failed;
  std::promise<JobResult<int>> succeeded;
  ::testing::internal::CaptureStderr();
  pool.post([] { throw std::runtime_error("disk gone"); });
  pool.submit(
      "Orvo clipboard read", []() -> int { throw std::runtime_error("clipboard locked"); },
      [&](JobResult<int> result) { failed.set_value(std::move(result)); });
  pool.submit(
      "Orvo clipboard read", [] { return 7; },
      [&](JobResult<int> result) { succeeded.set_value(std::move(result)); });
  pool.drain();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const JobResult<int> failure = failed.get_future().get();
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().what, "clipboard locked");
  EXPECT_EQ(succeeded.get_future().get(), 7);
  EXPECT_THAT(errors, ::testing::HasSubstr("pool-test job failed: disk gone\n"));
  EXPECT_THAT(errors, ::testing::HasSubstr("Orvo clipboard read failed: clipboard locked\n"));
}

// A job may hold the last reference to something that posts when it goes (a viewer lease posts
// its release).
TEST(BlockingPool, DroppingAJobsCapturesMayPost) {
  Flag follow_up_ran;
  auto pool = std::make_unique<BlockingPool>(1, "pool-test");
  std::shared_ptr<void> posts_when_dropped(
      nullptr, [&](void*) { pool->post([&] { follow_up_ran.raise(); }); });
  pool->post([capture = std::move(posts_when_dropped)] {});
  if (!follow_up_ran.wait_for(30s)) {
    (void)pool.release();  // its thread is stuck: leave it rather than hang in the join
    FAIL() << "the pool thread hung while dropping a job";
  }
}

// Each job wakes at most the one thread that runs it: neither a finished job nor a drain
// wakes the other idle threads. Jobs come singly (each waited for) and in bursts.
TEST(BlockingPool, AJobWakesAtMostOneThread) {
  constexpr std::size_t kJobs = 10'000;
  std::atomic<std::size_t> wakes{0};
  BlockingPool pool(8, "pool-test", PoolHooks{.on_wake = [&] { ++wakes; }});
  std::atomic<std::size_t> ran{0};
  for (std::size_t i = 0; i < kJobs / 2; ++i) {
    pool.post([&] { ++ran; });
    if (i % 10 == 0) pool.drain();
  }
  for (std::size_t i = 0; i < kJobs / 2; ++i)
    pool.post([&] { ++ran; });
  pool.drain();
  EXPECT_EQ(ran.load(), kJobs);
  // A few spurious wake-ups are allowed for; eight threads woken per job are not.
  EXPECT_LE(wakes.load(), kJobs + kJobs / 20) << "wake-ups for " << kJobs << " jobs";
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

TEST(SharedBuffer, ItsMemoryGoesBackToTheRecyclerWhenTheLastHolderLetsGo) {
  auto recycler = std::make_shared<BufferRecycler>(2);
  Bytes bytes(1000, 7);
  const std::uint8_t* memory = bytes.data();
  SharedBuffer first(std::move(bytes), recycler);
  SharedBuffer copy = first;
  EXPECT_EQ(copy.data(), memory) << "holders share the bytes";
  EXPECT_EQ(copy, Bytes(1000, 7));
  first = SharedBuffer();
  EXPECT_EQ(recycler->spares(), 0u) << "a holder is left";
  copy = SharedBuffer();
  ASSERT_EQ(recycler->spares(), 1u);
  const Bytes again = recycler->take();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(recycler->take().empty());
  for (int i = 0; i < 3; ++i)
    SharedBuffer(Bytes(10, 1), recycler);
  EXPECT_EQ(recycler->spares(), 2u) << "no more spares than the recycler keeps";
}

TEST(SharedBuffer, WithoutARecyclerIsPlainSharedBytes) {
  Bytes bytes = {1, 2, 3};
  const std::uint8_t* memory = bytes.data();
  const SharedBuffer shared(std::move(bytes));
  EXPECT_EQ(shared.data(), memory);
  EXPECT_EQ(shared.size(), 3u);
  EXPECT_TRUE(SharedBuffer().empty());
  EXPECT_EQ(SharedBuffer().span().size(), 0u);
}

}  // namespace
}  // namespace orvo::sync
