// The asynchronous building blocks of the server, on top of Asio: a semaphore whose permits are
// taken without waiting and whose full set can be awaited with a deadline, an awaitable over a
// watch receiver, and the await of a job on the blocking pool. Each completes on the awaiting
// coroutine's executor and can be cancelled (a deadline race drops it), so no worker thread
// ever blocks on a lock or on the desktop.
#pragma once

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "server/asio.h"
#include "sync/blocking_pool.h"
#include "sync/watch.h"
#include "viewer_hub/viewer_hub.h"

namespace orvo::server {

// Fires a callback once, from whichever thread, on the executor it was armed with. The timer
// trick gives it cancellation for free: the awaiting side sleeps on a timer that never expires
// on its own, and the signal cancels that sleep.
class AsyncSignal {
 public:
  explicit AsyncSignal(asio::any_io_executor executor);
  // Safe from any thread, any number of times.
  void notify();
  // Completes when notified (true) or once `deadline` has come on `clock` (false); cancellation
  // ends it (false).
  Task<bool> wait_until(const platform::Clock& clock, platform::MonotonicInstant deadline);
  Task<bool> wait();

 private:
  struct Shared {
    explicit Shared(asio::any_io_executor executor) : timer(executor) {}
    asio::steady_timer timer;
    std::atomic<bool> notified = false;
  };
  std::shared_ptr<Shared> shared_;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);

  // Gives its permit back when it goes, from any thread.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_ = nullptr;
  };

  // A permit, or an empty one when none is free. Never waits.
  Permit try_acquire();
  std::size_t available() const;
  std::size_t capacity() const { return capacity_; }

  // Waits until every permit is free at once, at most until `deadline` on `clock`; true when
  // they were. The permits are not kept.
  Task<bool> wait_all_free(const platform::Clock& clock, platform::MonotonicInstant deadline);

 private:
  void give_back();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t available_;
  std::vector<std::weak_ptr<AsyncSignal>> full_waiters_;
};

// Waits until the receiver sees a send it has not seen, or until the sender is gone (true), at
// most until `deadline` on `clock` (false). A cancelled wait gives false as well.
template <class T>
Task<bool> changed_before(typename sync::Watch<T>::Receiver& receiver, const platform::Clock& clock,
                          platform::MonotonicInstant deadline) {
  const auto seen = [&receiver] { return receiver.has_changed() || receiver.sender_gone(); };
  auto signal = std::make_shared<AsyncSignal>(co_await asio::this_coro::executor);
  // Registered first, then checked, so that a send between the two is not lost.
  receiver.on_change([weak = std::weak_ptr(signal)] {
    if (auto alive = weak.lock()) alive->notify();
  });
  if (!seen()) co_await signal->wait_until(clock, deadline);
  receiver.on_change({});
  co_return seen();
}

template <class T>
Task<bool> changed(typename sync::Watch<T>::Receiver& receiver) {
  // An instant that never comes: the clock is never asked.
  co_return co_await changed_before<T>(receiver, *platform::system_clock(),
                                       platform::MonotonicInstant::max());
}

// Completes once `deadline` has come on `clock` (true) or when cancelled first (false).
Task<bool> sleep_until(const platform::Clock& clock, platform::MonotonicInstant deadline);

// Runs `action` on `executor` once `deadline` has come on `clock`, unless the guard went first.
// The guard must go on that executor, before anything the action refers to.
class DeadlineAction {
 public:
  DeadlineAction(asio::any_io_executor executor, std::shared_ptr<const platform::Clock> clock,
                 platform::MonotonicInstant deadline, std::function<void()> action);
  DeadlineAction(const DeadlineAction&) = delete;
  DeadlineAction& operator=(const DeadlineAction&) = delete;
  ~DeadlineAction();

 private:
  struct Shared;
  static void schedule(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

// The operation's result, or none when `limit` passed first; the operation is then cancelled
// and the race ends once it has noticed. Operations must support cancellation (timers, socket
// operations, the waits above).
template <class T>
Task<std::optional<T>> within(Task<T> operation, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// Completes once the hub has released the viewer (control handed back and, for the last
// viewer, the stream ended). Returns false when the wait was cancelled first.
Task<bool> released(std::shared_ptr<viewer_hub::ReleaseSignal> signal);

// Runs `job` on the pool and awaits its result without blocking the awaiting thread. A job that
// throws, or a pool that takes no more work, gives a JobFailure. Cancelling the await abandons
// the result; the job itself runs to its end.
template <class Job>
auto run_blocking(sync::BlockingPool& pool, std::string label, Job job)
    -> Task<sync::JobResult<std::invoke_result_t<Job&>>> {
  using Result = sync::JobResult<std::invoke_result_t<Job&>>;
  struct Outcome {
    std::mutex mutex;
    std::optional<Result> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto signal = std::make_shared<AsyncSignal>(co_await asio::this_coro::executor);
  try {
    pool.submit(std::move(label), std::move(job), [outcome, signal](Result result) {
      {
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
      }
      signal->notify();
    });
  } catch (...) {
    co_return std::unexpected(sync::JobFailure{sync::describe_current_exception()});
  }
  co_await signal->wait();
  std::lock_guard lock(outcome->mutex);
  if (!outcome->result) co_return std::unexpected(sync::JobFailure{"abandoned"});
  co_return std::move(*outcome->result);
}

}  // namespace orvo::server
