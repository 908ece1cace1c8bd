// One deadline per connection, checked by a timer that ticks while the connection lives. A
// request only stores its deadline, so a request costs no timer operation of its own; the tick
// (a twentieth of the request deadline, at most half a second, in real time) bounds how late
// it fires. Deadlines are instants of the server's clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "server/asio.h"

namespace orvo::server {

class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  using TimePoint = platform::MonotonicInstant;

  // Runs on the connection's strand; everything below is called there too.
  static std::shared_ptr<Watchdog> start(asio::any_io_executor strand,
                                         std::chrono::nanoseconds request_deadline,
                                         std::shared_ptr<const platform::Clock> clock);

  // `on_expiry` runs once when `limit` has passed on the clock before disarm().
  void arm_within(std::chrono::nanoseconds limit, std::function<void()> on_expiry);
  void disarm();
  // The last armed deadline passed and its action ran.
  bool fired() const { return fired_; }
  void stop();

  // Emitted at expiry while a handler runs; bound to the handler's coroutine.
  asio::cancellation_slot handler_slot() { return handler_cancel_.slot(); }
  void cancel_handler_at_expiry(bool yes) { cancel_handler_ = yes; }

  Watchdog(asio::any_io_executor strand, std::chrono::nanoseconds tick,
           std::shared_ptr<const platform::Clock> clock);

 private:
  void schedule();
  void check();

  asio::steady_timer timer_;
  std::chrono::nanoseconds tick_;
  std::shared_ptr<const platform::Clock> clock_;
  TimePoint deadline_ = TimePoint::max();
  std::function<void()> on_expiry_;
  asio::cancellation_signal handler_cancel_;
  bool cancel_handler_ = false;
  bool fired_ = false;
  bool stopped_ = false;
};

}  // namespace orvo::server
