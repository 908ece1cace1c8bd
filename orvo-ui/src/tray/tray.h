// The notification-area icon and its menu, as the window holds them: the icon object lives as
// long as the tray, and its commands arrive on the tray's channel.
#pragma once

#include <functional>
#include <memory>

#include "tray/tray_command.h"

namespace orvo::ui {

class Tray {
 public:
  virtual ~Tray() = default;
  virtual TrayChannel& commands() = 0;
  // The icon is on show: a notification area holds it and can bring the window back. False
  // while the desktop's tray host is gone (a panel restarting) or the bus is lost. A change
  // wakes the window loop, as a command does.
  virtual bool present() const = 0;
};

// The icon with its menu, or none when the desktop offers no notification area; the window
// then works without it. `wake_window` is called after every command sent, from the tray's
// own threads.
std::unique_ptr<Tray> create_tray(std::function<void()> wake_window);

}  // namespace orvo::ui
