// The server's asynchronous building blocks on a real two-thread io_context.
#include "server/async_tools.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "support/asio_runtime.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using testing::Runtime;

Task<bool> sleep_then(std::chrono::milliseconds pause, bool value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(AsyncSemaphore, PermitsAreTakenWithoutWaitingAndComeBackWhenDropped) {
  AsyncSemaphore semaphore(2);
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available(), 0u);
  b.release();
  EXPECT_EQ(semaphore.available(), 1u);
  AsyncSemaphore::Permit moved = std::move(a);
  EXPECT_EQ(semaphore.available(), 1u) << "moving a permit keeps it";
  moved = AsyncSemaphore::Permit();
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(AsyncSemaphore, WaitAllFreeEndsWhenTheLastPermitComesBackOrAtTheDeadline) {
  Runtime runtime;
  AsyncSemaphore semaphore(16);
  EXPECT_TRUE(runtime.run(semaphore.wait_all_free(std::chrono::steady_clock::now())));

  auto held = semaphore.try_acquire();
  EXPECT_FALSE(runtime.run(semaphore.wait_all_free(std::chrono::steady_clock::now() + 50ms)));

  std::thread releaser([&held] {
    std::this_thread::sleep_for(100ms);
    held.release();
  });
  // A generous deadline: the wait must end on the release, long before it.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime.run(semaphore.wait_all_free(started + 60s)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  releaser.join();
}

TEST(WatchAwait, WakesOnASendFromAnotherThreadAndWhenTheSenderGoes) {
  Runtime runtime;
  auto watch = std::make_unique<sync::Watch<bool>>(false);
  auto receiver = watch->subscribe();
  std::thread sender([&watch] {
    std::this_thread::sleep_for(50ms);
    watch->send(true);
  });
  EXPECT_TRUE(runtime.run(changed<bool>(receiver)));
  EXPECT_TRUE(receiver.borrow_and_update());
  sender.join();

  std::thread dropper([&watch] {
    std::this_thread::sleep_for(50ms);
    watch.reset();
  });
  EXPECT_TRUE(runtime.run(changed<bool>(receiver)));
  EXPECT_TRUE(receiver.sender_gone());
  dropper.join();
}

TEST(WatchAwait, ACancelledWaitEndsAndTheReceiverCanBeDroppedAfterIt) {
  Runtime runtime;
  sync::Watch<bool> watch(false);
  auto receiver = watch.subscribe();
  auto race = [&]() -> Task<bool> {
    auto outcome = co_await (changed<bool>(receiver) || sleep_then(20ms, true));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(runtime.run(race()));
  watch.send(true);  // must not call the abandoned wait
  EXPECT_TRUE(receiver.has_changed());
}

TEST(Within, TheFirstToFinishDecides) {
  Runtime runtime;
  auto quick = [&]() -> Task<std::optional<bool>> {
    co_return co_await within(sleep_then(1ms, true), 60s);
  };
  EXPECT_EQ(runtime.run(quick()), std::optional<bool>(true));
  auto slow = [&]() -> Task<std::optional<bool>> {
    co_return co_await within(sleep_then(60s, true), 20ms);
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime.run(slow()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the slow side was cancelled";
}

TEST(RunBlocking, ResultsThrowsAndAbandonedWaits) {
  Runtime runtime;
  sync::BlockingPool pool(2, "test-blocking");
  auto value = [&]() -> Task<int> {
    auto result = co_await run_blocking(pool, "job", [] { return 42; });
    co_return result ? *result : -1;
  };
  EXPECT_EQ(runtime.run(value()), 42);

  auto thrown = [&]() -> Task<std::string> {
    auto result =
        co_await run_blocking(pool, "job", []() -> int { throw std::runtime_error("boom"); });
    co_return result ? std::string("value") : result.error().what;
  };
  EXPECT_EQ(runtime.run(thrown()), "boom");

  // The deadline wins while the job still blocks; the job runs on to its end afterwards.
  std::latch finish(1);
  std::atomic<bool> job_ended = false;
  auto abandoned = [&]() -> Task<bool> {
    auto outcome = co_await (run_blocking(pool, "slow",
                                          [&] {
                                            finish.wait();
                                            job_ended = true;
                                            return 1;
                                          }) ||
                             sleep_then(20ms, true));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(runtime.run(abandoned()));
  EXPECT_FALSE(job_ended);
  finish.count_down();
  pool.drain();
  EXPECT_TRUE(job_ended);
}

}  // namespace
}  // namespace orvo::server
