// A watch channel: one current value that senders replace and receivers observe. Every send
// wakes every receiver, also when the value did not change; a receiver sees only the newest
// value, never a queue. Receivers learn of changes by version, by a blocking wait or by a
// wake-up callback, which an asynchronous runtime turns into an awaitable. When the Watch (the
// sending side) is destroyed, every receiver is woken once more and reads as "sender gone", so
// that waits for shutdown end too.
//
// Wake-ups run on the sender's thread without the channel's lock. A receiver that is destroyed
// is never called afterwards: its destructor waits for a wake-up of it that is already running
// on another thread. A wake-up may therefore use, replace or destroy its own receiver, but must
// not destroy another receiver whose wake-up may be running, nor may a receiver be destroyed
// while holding a lock that its own wake-up takes.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvo::sync {

template <class T>
class Watch {
  struct State;
  struct Subscription;

 public:
  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->changed.notify_all();
    wake_all(*state_);
  }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->changed.notify_all();
    wake_all(*state_);
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  class Receiver;
  Receiver subscribe() const { return Receiver(state_); }

 private:
  // One receiver's wake-up and the threads calling it right now.
  struct Subscription {
    std::function<void()> wake;
    std::vector<std::thread::id> callers;
    bool closed = false;
  };

  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    mutable std::mutex mutex;
    // Signalled on every send, when the sender goes and when a wake-up returns.
    std::condition_variable changed;
    T value;
    std::uint64_t version = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Subscription>> subscriptions;
    std::size_t receivers = 0;
    bool sender_gone = false;
  };

  static void wake_all(State& state) {
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    {
      std::lock_guard lock(state.mutex);
      for (const auto& [id, subscription] : state.subscriptions)
        subscriptions.push_back(subscription);
    }
    for (const auto& subscription : subscriptions)
      wake_one(state, *subscription);
  }

  // Calls the wake-up unless its receiver has gone meanwhile; the receiver's destructor waits
  // for this call while this thread is listed as a caller.
  static void wake_one(State& state, Subscription& subscription) {
    std::function<void()> wake;
    const auto self = std::this_thread::get_id();
    {
      std::lock_guard lock(state.mutex);
      if (subscription.closed || !subscription.wake) return;
      wake = subscription.wake;  // a copy: the wake-up may replace itself while it runs
      subscription.callers.push_back(self);
    }
    try {
      wake();
    } catch (...) {
      forget_caller(state, subscription, self);
      throw;
    }
    forget_caller(state, subscription, self);
  }

  static void forget_caller(State& state, Subscription& subscription, std::thread::id caller) {
    {
      std::lock_guard lock(state.mutex);
      auto& callers = subscription.callers;
      callers.erase(std::find(callers.begin(), callers.end(), caller));
    }
    state.changed.notify_all();
  }

 public:
  // One observer. It remembers the version it last looked at.
  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)),
          seen_(other.seen_),
          id_(other.id_),
          subscription_(std::move(other.subscription_)) {}

    // Waits for a wake-up of this receiver that runs on another thread; one running on this
    // thread (the wake-up destroying its own receiver) is not waited for.
    ~Receiver() {
      if (!state_) return;
      std::unique_lock lock(state_->mutex);
      --state_->receivers;
      state_->subscriptions.erase(id_);
      subscription_->closed = true;
      const auto self = std::this_thread::get_id();
      state_->changed.wait(lock, [&] {
        return std::ranges::all_of(subscription_->callers,
                                   [&](std::thread::id caller) { return caller == self; });
      });
    }

    // A send happened since the last borrow_and_update.
    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }

    // The Watch has been destroyed: no send will come any more.
    bool sender_gone() const {
      std::lock_guard lock(state_->mutex);
      return state_->sender_gone;
    }

    // The current value, not marked as seen.
    T value() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }

    // The current value, marked as seen.
    T borrow_and_update() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }

    // Blocks until a send since the last borrow_and_update (true) or until the sender is gone
    // without one (false).
    bool wait_for_change() const {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return state_->version != seen_ || state_->sender_gone; });
      return state_->version != seen_;
    }

    // Calls `wake` after every later send and once when the sender goes, until this receiver is
    // destroyed or the callback is replaced. A waiter registers first and then checks
    // has_changed() and sender_gone(), so that nothing falls between the two.
    void on_change(std::function<void()> wake) {
      std::lock_guard lock(state_->mutex);
      subscription_->wake = std::move(wake);
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> state)
        : state_(std::move(state)), subscription_(std::make_shared<Subscription>()) {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      id_ = state_->next_id++;
      state_->subscriptions.emplace(id_, subscription_);
      ++state_->receivers;
    }

    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
    std::uint64_t id_ = 0;
    std::shared_ptr<Subscription> subscription_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvo::sync
