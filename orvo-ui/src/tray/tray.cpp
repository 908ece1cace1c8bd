#include "tray/tray.h"

namespace orvo::ui {

// This build has no notification-area icon yet: the window runs as it does on a desktop
// without one.
std::unique_ptr<Tray> create_tray(std::function<void()>) {
  return nullptr;
}

}  // namespace orvo::ui
