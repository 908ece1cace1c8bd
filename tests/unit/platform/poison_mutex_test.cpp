#include "platform/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace orvo::platform {
namespace {

TEST(PoisonMutex, GuardsItsValue) {
  PoisonMutex<int> mutex(41);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    **guard += 1;
  }
  EXPECT_EQ(**mutex.lock(), 42);
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonMutex, HolderLeavingByExceptionPoisonsEveryLaterLock) {
  PoisonMutex<int> mutex(0);
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        **guard = 7;
        throw std::runtime_error("holder failed halfway");
      },
      std::runtime_error);
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock());
  EXPECT_FALSE(mutex.lock());
  EXPECT_FALSE(with_lock(mutex, [](int&) { FAIL() << "ran under a poisoned lock"; }));
  // Whole-field readers and writers may still take it.
  EXPECT_EQ(*mutex.lock_ignoring_poison(), 7);
  EXPECT_TRUE(mutex.is_poisoned());
}

TEST(PoisonMutex, ExceptionsCaughtInsideTheCriticalSectionDoNotPoison) {
  PoisonMutex<int> mutex(0);
  {
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonMutex, LockTakenDuringUnwindingOfAnotherExceptionIsNotPoisonedByIt) {
  // A guard created while an exception is already in flight (in a destructor) must only poison
  // when a further exception escapes it.
  PoisonMutex<int> mutex(0);
  struct LocksOnDestruction {
    PoisonMutex<int>& mutex;
    ~LocksOnDestruction() {
      with_lock(mutex, [](int& v) { v = 1; });
    }
  };
  try {
    LocksOnDestruction locker{mutex};
    throw std::runtime_error("unwinding");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(**mutex.lock(), 1);
}

TEST(PoisonMutex, WaiterSeesPoisonSetByTheHolderItWaitedFor) {
  PoisonMutex<int> mutex(0);
  std::optional<bool> waiter_got_lock;
  auto guard = mutex.lock();
  std::thread waiter([&] { waiter_got_lock = mutex.lock().has_value(); });
  try {
    auto moved = std::move(guard);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    throw std::runtime_error("holder failed");
  } catch (const std::exception&) {
  }
  waiter.join();
  ASSERT_TRUE(waiter_got_lock.has_value());
  EXPECT_FALSE(*waiter_got_lock);
}

}  // namespace
}  // namespace orvo::platform
