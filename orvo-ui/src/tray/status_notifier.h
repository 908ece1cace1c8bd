// The tray as this desktop has it: a StatusNotifierItem on the session bus with its menu as a
// com.canonical.dbusmenu object, registered with the desktop's StatusNotifierWatcher. The names
// below are what a tray host (or a test playing one) talks to.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tray/tray.h"

namespace orvo::ui {

inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// "org.kde.StatusNotifierItem-{pid}-1": the item's well-known name for this process.
std::string status_notifier_name();

// The tray on the bus at `bus_address` (the session bus when empty). None, silently, when the
// bus cannot be reached, the name is taken, no watcher answers, the watcher refuses the item or
// one of the tray's threads cannot start.
std::unique_ptr<Tray> create_tray_on_bus(const std::string& bus_address,
                                         std::function<void()> wake_window);

}  // namespace orvo::ui
