#include "platform/clock.h"

namespace orvo::platform {
namespace {

class SystemClock final : public Clock {
 public:
  MonotonicInstant monotonic_now() const override { return std::chrono::steady_clock::now(); }

  std::chrono::nanoseconds real_wait_until(MonotonicInstant deadline) const override {
    if (deadline == MonotonicInstant::max()) return std::chrono::nanoseconds::max();
    return saturating_elapsed(monotonic_now(), deadline);
  }

  WallTicks wall_now() const override {
    const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const std::int64_t ticks_since_1970 = since_1970 / 100;
    if (ticks_since_1970 < -static_cast<std::int64_t>(kTicksFrom1601To1970)) return 0;
    return static_cast<WallTicks>(ticks_since_1970 +
                                  static_cast<std::int64_t>(kTicksFrom1601To1970));
  }
};

}  // namespace

std::chrono::nanoseconds Clock::real_wait_until(MonotonicInstant deadline) const {
  if (deadline == MonotonicInstant::max()) return std::chrono::nanoseconds::max();
  if (monotonic_now() >= deadline) return std::chrono::nanoseconds::zero();
  return kMovedClockLookInterval;
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// Starts well away from the steady clock's epoch so that instants before "now" stay representable.
ManualClock::ManualClock()
    : monotonic_ns_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1000)).count()),
      wall_ticks_(kTicksFrom1601To1970) {}

MonotonicInstant ManualClock::monotonic_now() const {
  return MonotonicInstant(std::chrono::nanoseconds(monotonic_ns_.load()));
}

WallTicks ManualClock::wall_now() const {
  return wall_ticks_.load();
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  monotonic_ns_.fetch_add(step.count());
  wall_ticks_.fetch_add(static_cast<WallTicks>(step.count() / 100));
}

void ManualClock::set_wall(WallTicks ticks) {
  wall_ticks_.store(ticks);
}

std::chrono::nanoseconds saturating_elapsed(MonotonicInstant earlier, MonotonicInstant later) {
  if (later <= earlier) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier);
}

double elapsed_ms(MonotonicInstant earlier, MonotonicInstant later) {
  const auto elapsed = saturating_elapsed(earlier, later);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - seconds;
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace orvo::platform
