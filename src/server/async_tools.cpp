#include "server/async_tools.h"

namespace orvo::server {
namespace {

// Sleeps `timer` for what `real_wait_until` gave; nanoseconds::max() is for ever.
void arm_for(asio::steady_timer& timer, std::chrono::nanoseconds real_wait) {
  if (real_wait == std::chrono::nanoseconds::max()) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_after(real_wait);
  }
}

}  // namespace

AsyncSignal::AsyncSignal(asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>(std::move(executor))) {
  shared_->timer.expires_at(asio::steady_timer::time_point::max());
}

void AsyncSignal::notify() {
  if (shared_->notified.exchange(true)) return;
  // The timer belongs to the waiter's strand; cancel it there, never from this thread.
  asio::post(shared_->timer.get_executor(), [shared = shared_] { shared->timer.cancel(); });
}

Task<bool> AsyncSignal::wait_until(const platform::Clock& clock,
                                   platform::MonotonicInstant deadline) {
  const auto shared = shared_;
  // A notify cancels the timer; a timer that ran out only means the clock is worth a look.
  while (true) {
    const auto real_wait = clock.real_wait_until(deadline);
    if (real_wait == std::chrono::nanoseconds::zero()) break;
    arm_for(shared->timer, real_wait);
    if (shared->notified.load()) break;
    error_code ec;
    co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  co_return shared->notified.load();
}

Task<bool> AsyncSignal::wait() {
  return wait_until(*platform::system_clock(), platform::MonotonicInstant::max());
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : capacity_(permits), available_(permits) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return Permit();
  --available_;
  return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void AsyncSemaphore::give_back() {
  std::vector<std::weak_ptr<AsyncSignal>> waiters;
  {
    std::lock_guard lock(mutex_);
    ++available_;
    if (available_ == capacity_) waiters.swap(full_waiters_);
  }
  for (const auto& waiter : waiters) {
    if (auto signal = waiter.lock()) signal->notify();
  }
}

Task<bool> AsyncSemaphore::wait_all_free(const platform::Clock& clock,
                                         platform::MonotonicInstant deadline) {
  auto signal = std::make_shared<AsyncSignal>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (available_ == capacity_) co_return true;
    full_waiters_.push_back(signal);
  }
  co_await signal->wait_until(clock, deadline);
  co_return available() == capacity_;
}

Task<bool> released(std::shared_ptr<viewer_hub::ReleaseSignal> signal) {
  if (signal->done()) co_return true;
  auto woken = std::make_shared<AsyncSignal>(co_await asio::this_coro::executor);
  // The callback may run on the hub's releasing thread; it only notifies.
  signal->on_done([weak = std::weak_ptr(woken)] {
    if (auto alive = weak.lock()) alive->notify();
  });
  co_return co_await woken->wait();
}

Task<bool> sleep_until(const platform::Clock& clock, platform::MonotonicInstant deadline) {
  AsyncSignal never_notified(co_await asio::this_coro::executor);
  co_await never_notified.wait_until(clock, deadline);
  co_return clock.real_wait_until(deadline) == std::chrono::nanoseconds::zero();
}

struct DeadlineAction::Shared {
  Shared(asio::any_io_executor executor, std::shared_ptr<const platform::Clock> clock,
         platform::MonotonicInstant deadline, std::function<void()> action)
      : timer(std::move(executor)),
        clock(std::move(clock)),
        deadline(deadline),
        action(std::move(action)) {}
  asio::steady_timer timer;
  std::shared_ptr<const platform::Clock> clock;
  platform::MonotonicInstant deadline;
  std::function<void()> action;
  // Set when the guard goes: a wait that completed just before it must not act any more.
  bool done = false;
};

DeadlineAction::DeadlineAction(asio::any_io_executor executor,
                               std::shared_ptr<const platform::Clock> clock,
                               platform::MonotonicInstant deadline, std::function<void()> action)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(clock), deadline,
                                       std::move(action))) {
  schedule(shared_);
}

DeadlineAction::~DeadlineAction() {
  shared_->done = true;
  shared_->timer.cancel();
}

void DeadlineAction::schedule(const std::shared_ptr<Shared>& shared) {
  arm_for(shared->timer, shared->clock->real_wait_until(shared->deadline));
  shared->timer.async_wait([shared](error_code ec) {
    if (ec || shared->done) return;
    if (shared->clock->real_wait_until(shared->deadline) != std::chrono::nanoseconds::zero()) {
      schedule(shared);
      return;
    }
    shared->done = true;
    if (auto action = std::exchange(shared->action, nullptr)) action();
  });
}

}  // namespace orvo::server
