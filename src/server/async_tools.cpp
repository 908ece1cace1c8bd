#include "server/async_tools.h"

namespace orvo::server {

AsyncSignal::AsyncSignal(asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>(std::move(executor))) {
  shared_->timer.expires_at(asio::steady_timer::time_point::max());
}

void AsyncSignal::notify() {
  if (shared_->notified.exchange(true)) return;
  // The timer belongs to the waiter's strand; cancel it there, never from this thread.
  asio::post(shared_->timer.get_executor(), [shared = shared_] { shared->timer.cancel(); });
}

Task<bool> AsyncSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  const auto shared = shared_;
  shared->timer.expires_at(deadline);
  if (shared->notified.load()) co_return true;
  error_code ec;
  co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return shared->notified.load();
}

Task<bool> AsyncSignal::wait() {
  return wait_until(asio::steady_timer::time_point::max());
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

Task<bool> AsyncSemaphore::wait_all_free(std::chrono::steady_clock::time_point deadline) {
  auto signal = std::make_shared<AsyncSignal>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (available_ == capacity_) co_return true;
    full_waiters_.push_back(signal);
  }
  co_await signal->wait_until(deadline);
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

}  // namespace orvo::server
