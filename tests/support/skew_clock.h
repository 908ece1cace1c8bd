// A clock that runs with real time but can be pushed ahead, for tests of time-outs measured by
// threads that also sleep in real time.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace orvo::testing {

class SkewClock final : public platform::Clock {
 public:
  platform::MonotonicInstant monotonic_now() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skew_ns_.load());
  }
  platform::WallTicks wall_now() const override {
    return platform::system_clock()->wall_now() +
           static_cast<platform::WallTicks>(skew_ns_.load() / 100);
  }
  void jump(std::chrono::nanoseconds ahead) { skew_ns_.fetch_add(ahead.count()); }

 private:
  std::atomic<std::int64_t> skew_ns_{0};
};

}  // namespace orvo::testing
