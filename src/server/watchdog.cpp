#include "server/watchdog.h"

#include <algorithm>

namespace orvo::server {

std::shared_ptr<Watchdog> Watchdog::start(asio::any_io_executor strand,
                                          std::chrono::nanoseconds request_deadline,
                                          std::shared_ptr<const platform::Clock> clock) {
  const auto tick = std::clamp<std::chrono::nanoseconds>(
      request_deadline / 20, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
  auto watchdog = std::make_shared<Watchdog>(std::move(strand), tick, std::move(clock));
  watchdog->schedule();
  return watchdog;
}

Watchdog::Watchdog(asio::any_io_executor strand, std::chrono::nanoseconds tick,
                   std::shared_ptr<const platform::Clock> clock)
    : timer_(std::move(strand)), tick_(tick), clock_(std::move(clock)) {}

void Watchdog::arm_within(std::chrono::nanoseconds limit, std::function<void()> on_expiry) {
  deadline_ = clock_->monotonic_now() + limit;
  on_expiry_ = std::move(on_expiry);
  fired_ = false;
}

void Watchdog::disarm() {
  deadline_ = TimePoint::max();
  on_expiry_ = nullptr;
  cancel_handler_ = false;
}

void Watchdog::stop() {
  stopped_ = true;
  disarm();
  timer_.cancel();
}

void Watchdog::schedule() {
  timer_.expires_after(tick_);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->stopped_) return;
    self->check();
    self->schedule();
  });
}

void Watchdog::check() {
  if (clock_->monotonic_now() < deadline_) return;
  fired_ = true;
  deadline_ = TimePoint::max();
  if (auto action = std::exchange(on_expiry_, nullptr)) action();
  if (std::exchange(cancel_handler_, false)) handler_cancel_.emit(asio::cancellation_type::all);
}

}  // namespace orvo::server
