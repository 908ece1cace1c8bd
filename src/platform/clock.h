// Time sources. Everything that measures intervals or stamps wall-clock time takes a Clock,
// so tests can replace time with a ManualClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace orvo::platform {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// Wall-clock readings are 100-nanosecond ticks since 1601-01-01 00:00 UTC, the precision and
// epoch of the system's precise time query. Times before 1601 read as 0.
using WallTicks = std::uint64_t;
inline constexpr WallTicks kTicksFrom1601To1970 = 116'444'736'000'000'000ULL;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicInstant monotonic_now() const = 0;
  virtual WallTicks wall_now() const = 0;

  // The longest real-time sleep after which `deadline` may have come on this clock: zero once
  // it has. A clock that other code moves (a test's) may jump at any moment, so by default a
  // waiter looks again after a short interval; the real clock gives the whole time left.
  // An instant of `MonotonicInstant::max()` never comes: the result is nanoseconds::max().
  virtual std::chrono::nanoseconds real_wait_until(MonotonicInstant deadline) const;
};

// How often a waiter on a clock moved by other code looks at it again.
inline constexpr std::chrono::milliseconds kMovedClockLookInterval{2};

// The process's real clocks. The object is immutable and shared.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  ManualClock();
  MonotonicInstant monotonic_now() const override;
  WallTicks wall_now() const override;

  void advance(std::chrono::nanoseconds step);
  void set_wall(WallTicks ticks);

 private:
  std::atomic<std::int64_t> monotonic_ns_;
  std::atomic<WallTicks> wall_ticks_;
};

// Saturating elapsed time: an instant in the future counts as no time passed.
std::chrono::nanoseconds saturating_elapsed(MonotonicInstant earlier, MonotonicInstant later);

// Elapsed time in milliseconds: whole seconds plus nanoseconds / 1e9, times 1000.
double elapsed_ms(MonotonicInstant earlier, MonotonicInstant later);

}  // namespace orvo::platform
