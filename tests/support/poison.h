// Leaves a lock poisoned, as a holder that failed would.
#pragma once

#include <stdexcept>

#include "platform/poison_mutex.h"

namespace orvo::testing {

template <class T>
void poison(platform::PoisonMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace orvo::testing
