// Waiting for a condition that another process or thread makes true.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "platform/clock.h"

namespace orvo::testing {

// Asks `done` every 50 ms until it holds or `limit` has passed; its last answer.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Moves `clock` a step at a time until `done` holds, giving the other side up to 200 ms of real
// time after each step; the clock time it took, or none when `cap` passed first.
template <class Done>
std::optional<std::chrono::nanoseconds> advance_until(platform::ManualClock& clock, Done done,
                                                      std::chrono::nanoseconds step,
                                                      std::chrono::nanoseconds cap) {
  std::chrono::nanoseconds moved{0};
  while (!done()) {
    if (moved >= cap) return std::nullopt;
    clock.advance(step);
    moved += step;
    within(std::chrono::milliseconds(200), done);
  }
  return moved;
}

}  // namespace orvo::testing
