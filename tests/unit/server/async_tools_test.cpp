// The server's asynchronous building blocks on a real two-thread io_context.
#include "server/async_tools.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  const platform::Clock& clock = *platform::system_clock();
  EXPECT_TRUE(runtime.run(semaphore.wait_all_free(clock, clock.monotonic_now())));

  auto held = semaphore.try_acquire();
  EXPECT_FALSE(runtime.run(semaphore.wait_all_free(clock, clock.monotonic_now() + 50ms)));

  std::thread releaser([&held] {
    std::this_thread::sleep_for(100ms);
    held.release();
  });
  // A generous deadline: the wait must end on the release, long before it.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime.run(semaphore.wait_all_free(clock, started + 60s)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  releaser.join();
}

// Every wait with a deadline reads it on the clock it is given: on a clock that a test moves,
// the deadline comes when the clock is moved onto it, however little real time went by.
struct ClockWaitCase {
  std::string name;
  // The wait, with what it gives at its deadline.
  std::function<Task<bool>(const platform::Clock&, platform::MonotonicInstant)> wait;
  bool at_deadline;
};

std::vector<ClockWaitCase> clock_wait_cases() {
  // Kept alive by the cases: a held permit and a watch that never sends.
  auto semaphore = std::make_shared<AsyncSemaphore>(2);
  auto held = std::make_shared<AsyncSemaphore::Permit>(semaphore->try_acquire());
  auto watch = std::make_shared<sync::Watch<bool>>(false);
  auto receiver = std::make_shared<sync::Watch<bool>::Receiver>(watch->subscribe());
  return {
      {"SleepUntil",
       [](const platform::Clock& clock, platform::MonotonicInstant deadline) -> Task<bool> {
         co_return co_await sleep_until(clock, deadline);
       },
       true},
      {"SignalNeverNotified",
       [](const platform::Clock& clock, platform::MonotonicInstant deadline) -> Task<bool> {
         AsyncSignal signal(co_await asio::this_coro::executor);
         co_return co_await signal.wait_until(clock, deadline);
       },
       false},
      {"SemaphoreWithAPermitHeld",
       [semaphore, held](const platform::Clock& clock, platform::MonotonicInstant deadline)
           -> Task<bool> { co_return co_await semaphore->wait_all_free(clock, deadline); },
       false},
      {"WatchWithoutASend",
       [watch, receiver](const platform::Clock& clock, platform::MonotonicInstant deadline)
           -> Task<bool> { co_return co_await changed_before<bool>(*receiver, clock, deadline); },
       false},
  };
}

class ClockWait : public ::testing::TestWithParam<ClockWaitCase> {};

TEST_P(ClockWait, EndsWhenTheClockIsMovedOntoItsDeadlineAndNotBefore) {
  Runtime runtime;
  platform::ManualClock clock;
  const auto deadline = clock.monotonic_now() + 1h;
  auto outcome = runtime.start(GetParam().wait(clock, deadline));
  EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);
  clock.advance(1h - 1ns);
  EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);
  clock.advance(1ns);
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), GetParam().at_deadline);
}

INSTANTIATE_TEST_SUITE_P(Waits, ClockWait, ::testing::ValuesIn(clock_wait_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ClockWait, ANotifyOrACancelEndsAWaitOnAMovedClock) {
  Runtime runtime;
  platform::ManualClock clock;
  auto notified = [&]() -> Task<bool> {
    auto signal = std::make_shared<AsyncSignal>(co_await asio::this_coro::executor);
    std::thread([signal] {
      std::this_thread::sleep_for(50ms);
      signal->notify();
    }).detach();
    co_return co_await signal->wait_until(clock, clock.monotonic_now() + 1h);
  };
  EXPECT_TRUE(runtime.run(notified()));
  auto cancelled = [&]() -> Task<bool> {
    auto outcome =
        co_await (sleep_until(clock, clock.monotonic_now() + 1h) || sleep_then(20ms, true));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(runtime.run(cancelled()));
}

// The action runs on the executor once the clock is on the deadline; a guard that goes first
// keeps it from running at all.
TEST(DeadlineAction, RunsOnceTheClockIsOnTheDeadlineUnlessTheGuardWentFirst) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  // Guards are made and dropped on the context's thread, and each step is over before the next.
  const auto on_context = [&](std::function<void()> step) {
    std::promise<void> done;
    asio::post(context, [&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  };
  auto clock = std::make_shared<platform::ManualClock>();
  std::atomic<int> ran = 0;
  std::optional<DeadlineAction> kept;
  std::optional<DeadlineAction> dropped;
  on_context([&] {
    const auto deadline = clock->monotonic_now() + 3s;
    kept.emplace(context.get_executor(), clock, deadline, [&] { ++ran; });
    dropped.emplace(context.get_executor(), clock, deadline, [&] { ran += 10; });
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran.load(), 0);
  on_context([&] { dropped.reset(); });
  clock->advance(3s);
  for (int i = 0; i < 3000 && ran.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  on_context([&] { kept.reset(); });
  EXPECT_EQ(ran.load(), 1);
  work.reset();
  runner.join();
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
