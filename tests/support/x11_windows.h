// Top-level windows of a test's X display as a window manager would see them: found by name or
// by the process that made them, asked to close (WM_DELETE_WINDOW, as a title bar's close
// button sends it), and checked for being shown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace orvo::testing
