// Waiting for a condition that another process or thread makes true.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace orvo::testing
