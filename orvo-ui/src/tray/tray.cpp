#include "tray/tray.h"

#include "tray/status_notifier.h"

namespace orvo::ui {

std::unique_ptr<Tray> create_tray(std::function<void()> wake_window) {
  return create_tray_on_bus({}, std::move(wake_window));
}

}  // namespace orvo::ui
