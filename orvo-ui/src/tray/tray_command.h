// What the notification-area icon asks the window to do, and the channel that carries it from
// the tray's threads to the window's loop.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace orvo::ui {

// Carried as one byte from the tray's threads to the window loop.
enum class TrayCommand : std::uint8_t { Show = 0, Toggle = 1, CopyAddr = 2, Quit = 3 };

// Many senders, one receiver that drains without blocking. A send also runs the waker, so a
// window loop asleep in its event wait notices the command at once.
class TrayChannel {
 public:
  explicit TrayChannel(std::function<void()> waker = {}) : waker_(std::move(waker)) {}

  void send(TrayCommand command) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(command);
    }
    if (waker_) waker_();
  }

  // Wakes the receiver without a command: something it reads besides the channel changed.
  void wake() {
    if (waker_) waker_();
  }

  std::vector<TrayCommand> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<TrayCommand> taken(queue_.begin(), queue_.end());
    queue_.clear();
    return taken;
  }

 private:
  std::function<void()> waker_;
  std::mutex mutex_;
  std::deque<TrayCommand> queue_;
};

// The one command a frame carries out: the last one taken, except that a Quit, once taken,
// wins over everything after it. None when nothing was waiting.
std::optional<TrayCommand> command_to_carry_out(const std::vector<TrayCommand>& taken);

}  // namespace orvo::ui
