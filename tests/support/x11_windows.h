// Top-level windows of a test's X display as a window manager would see them: found by name or
// by the process that made them, asked to close (WM_DELETE_WINDOW, as a title bar's close
// button sends it), and checked for being shown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct xcb_connection_t;

namespace orvo::testing {

using WindowId = std::uint32_t;

// The first top-level window whose WM_NAME is `name`, or whose _NET_WM_PID is `pid`.
std::optional<WindowId> find_window_named(const std::string& display, const std::string& name);
std::optional<WindowId> find_window_of_process(const std::string& display, pid_t pid);

// Sends the window the close request of its WM_PROTOCOLS; false when it could not be sent.
bool request_close(const std::string& display, WindowId window);

// Mapped (shown) on the screen.
bool window_mapped(const std::string& display, WindowId window);

// The colour of one pixel of the window's contents as 0xRRGGBB; none when it cannot be read.
std::optional<std::uint32_t> window_pixel(const std::string& display, WindowId window, int x,
                                          int y);

// The window's map and unmap notifications from the moment this watch began, on a connection of
// its own: a window shown only briefly (before its program ends) is still seen.
class MapEvents {
 public:
  MapEvents(const std::string& display, WindowId window);
  ~MapEvents();
  MapEvents(const MapEvents&) = delete;
  MapEvents& operator=(const MapEvents&) = delete;

  bool usable() const;
  // Waits for the next notification of the kind, up to `limit`; those of the other kind are
  // passed over.
  bool wait_for_map(std::chrono::milliseconds limit) { return wait_for(true, limit); }
  bool wait_for_unmap(std::chrono::milliseconds limit) { return wait_for(false, limit); }

 private:
  bool wait_for(bool mapped, std::chrono::milliseconds limit);
  ::xcb_connection_t* connection_ = nullptr;
  WindowId window_ = 0;
};

}  // namespace orvo::testing
