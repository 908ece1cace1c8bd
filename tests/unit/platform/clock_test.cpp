#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvo::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvancedAndKeepsWallTimeInStep) {
  ManualClock clock;
  const auto start = clock.monotonic_now();
  const WallTicks wall = clock.wall_now();
  EXPECT_EQ(clock.monotonic_now(), start);
  clock.advance(1500ms);
  EXPECT_EQ(clock.monotonic_now() - start, 1500ms);
  EXPECT_EQ(clock.wall_now() - wall, 15'000'000u);
  clock.set_wall(42);
  EXPECT_EQ(clock.wall_now(), 42u);
}

TEST(SystemClock, WallTimeIsFileTimeOfNow) {
  const auto clock = system_clock();
  // std::time may read a coarser clock that lags the precise one; compare like with like.
  const auto unix_seconds = [] {
    return static_cast<WallTicks>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  };
  const WallTicks before = unix_seconds();
  const WallTicks ticks = clock->wall_now();
  const WallTicks after = unix_seconds();
  const WallTicks seconds = (ticks - kTicksFrom1601To1970) / 10'000'000;
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST(Elapsed, SaturatesForInstantsInTheFuture) {
  ManualClock clock;
  const auto now = clock.monotonic_now();
  EXPECT_EQ(saturating_elapsed(now + 5s, now), 0ns);
  EXPECT_EQ(saturating_elapsed(now, now + 5s), 5s);
  EXPECT_DOUBLE_EQ(elapsed_ms(now, now + 1s + 250us), 1000.25);
  EXPECT_DOUBLE_EQ(elapsed_ms(now + 1s, now), 0.0);
}

// A sleeper on the real clock sleeps once for the time left; on a clock that a test moves it
// looks again soon, however far away the instant is.
TEST(RealWait, TheRealClockGivesTheTimeLeftAMovedClockAShortLook) {
  const auto real = system_clock();
  const auto in_a_minute = real->monotonic_now() + 60s;
  const auto left = real->real_wait_until(in_a_minute);
  // The time left as read between the two readings of the clock, however slow the machine.
  EXPECT_GE(left, in_a_minute - real->monotonic_now());
  EXPECT_LE(left, 60s);
  EXPECT_EQ(real->real_wait_until(real->monotonic_now() - 1s), 0ns);

  ManualClock moved;
  const auto deadline = moved.monotonic_now() + 1h;
  EXPECT_EQ(moved.real_wait_until(deadline), kMovedClockLookInterval);
  moved.advance(1h - 1ns);
  EXPECT_EQ(moved.real_wait_until(deadline), kMovedClockLookInterval);
  moved.advance(1ns);
  EXPECT_EQ(moved.real_wait_until(deadline), 0ns);

  for (const Clock* clock :
       {static_cast<const Clock*>(real.get()), static_cast<const Clock*>(&moved)})
    EXPECT_EQ(clock->real_wait_until(MonotonicInstant::max()), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace orvo::platform
