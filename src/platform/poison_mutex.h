// A mutex that owns the data it guards and becomes unusable ("poisoned") once a holder leaves
// its critical section by an exception: the data may be half-updated, so every later lock
// attempt is refused at once and the caller answers with its fixed "lock unusable" text.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace orvo::platform {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // For waiting on a condition variable with this lock.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is free; empty when the lock is poisoned (also when it became
  // poisoned while this caller waited).
  [[nodiscard]] std::optional<Guard> lock() {
    Guard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Blocks until the lock is free and takes it poisoned or not, for readers and writers that
  // replace whole fields and so cannot be misled by a half-finished update.
  [[nodiscard]] Guard lock_ignoring_poison() { return Guard(this); }

  [[nodiscard]] bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Runs `body` with the lock held and returns true, or returns false without running it when
// the lock is poisoned. For the many "unless it is poisoned, update ..." steps.
template <class T, class Body>
bool with_lock(PoisonMutex<T>& mutex, Body&& body) {
  auto guard = mutex.lock();
  if (!guard) return false;
  std::forward<Body>(body)(**guard);
  return true;
}

}  // namespace orvo::platform
