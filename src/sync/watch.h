// A watch channel: one current value that senders replace and receivers observe. Every send
// wakes every receiver, also when the value did not change; a receiver sees only the newest
// value, never a queue. Receivers learn of changes by version or by a wake-up callback, which
// an asynchronous runtime turns into an awaitable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvo::sync {

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  // Replaces the value and wakes every receiver.
  void send(T value) {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      for (const auto& [id, wake] : state_->wakes)
        wakes.push_back(wake);
    }
    for (const auto& wake : wakes)
      wake();
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  class Receiver;
  Receiver subscribe() const { return Receiver(state_); }

 private:
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> wakes;
    std::size_t receivers = 0;
  };

 public:
  // One observer. It remembers the version it last looked at.
  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), seen_(other.seen_), wake_id_(other.wake_id_) {
      other.wake_id_.reset();
    }
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (wake_id_) state_->wakes.erase(*wake_id_);
      --state_->receivers;
    }

    // A send happened since the last borrow_and_update.
    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }

    // The current value, marked as seen.
    T borrow_and_update() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }

    // Calls `wake` (on the sender's thread, without the channel's lock) after every later send,
    // until this receiver is destroyed or the callback is replaced.
    void on_change(std::function<void()> wake) {
      std::lock_guard lock(state_->mutex);
      if (!wake_id_) wake_id_ = state_->next_id++;
      state_->wakes[*wake_id_] = std::move(wake);
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      ++state_->receivers;
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
    std::optional<std::uint64_t> wake_id_;
  };

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvo::sync
