// What the main window shows and does each frame, decided from the app's state alone: the
// headline, the status card's texts, the lines under the sections, the status poll, the tray's
// commands and quitting. The drawing code (main_panel.h and the sections) only lays these out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_app.h"
#include "app/palette.h"

namespace orvo::ui {

inline constexpr auto STATUS_POLL_INTERVAL = std::chrono::milliseconds(500);
inline constexpr auto REPAINT_INTERVAL = std::chrono::milliseconds(500);

struct ColouredText {
  std::string text;
  Colour colour;
  friend bool operator==(const ColouredText&, const ColouredText&) = default;
};

// The snapshot's error, else a failed capture's text, else the last error.
std::optional<std::string> error_text(const DesktopApp& app);
// The edited options choose the in-process FRP transport with internet access.
bool frp_with_internet(const native::ShareOptions& options);
// The controller's refusal of the edited options, asked only while nothing runs.
std::optional<std::string> refusal_text(DesktopApp& app);

ColouredText headline(const DesktopApp& app, const std::optional<std::string>& refusal);

struct StatusCardText {
  std::string_view title;
  std::string_view description;
};
// Running with internet access, no public address yet and no error.
bool remote_not_ready(const DesktopApp& app, const std::optional<std::string>& error);
StatusCardText status_card_text(const std::optional<std::string>& refusal,
                                const std::optional<std::string>& error, bool running,
                                const DesktopApp& app);
// Who is watching: drawn while running without error, refusal or a remote that is not ready.
ColouredText viewer_line(const DesktopApp& app);
// The status card's message boxes, in order: the error, else the refusal; then the notice of a
// window shown again because its icon is gone, which must be seen without scrolling.
std::vector<ColouredText> status_messages(const DesktopApp& app,
                                          const std::optional<std::string>& refusal,
                                          const std::optional<std::string>& error);

// The capture line and its companion under the sections; empty while idle or warming up.
std::vector<ColouredText> capture_lines(const DesktopApp& app);
// The notice as the last line shows it; none when nothing should show, or when the status card
// shows it.
std::optional<std::string> notice_line(const DesktopApp& app);

// What a frame asks of the window beyond drawing.
struct WindowCommands {
  bool show = false;
  bool hide = false;
  bool cancel_close = false;
  bool close = false;
  // The title was pressed: move the window with the pointer until the button is released.
  bool begin_window_drag = false;
  friend bool operator==(const WindowCommands&, const WindowCommands&) = default;
};

struct FrameRequests {
  WindowCommands commands;
  // Draw again after REPAINT_INTERVAL even without input.
  bool timed_repaint = false;
};

// The notice of a window shown again because the icon that could bring it back is gone.
inline constexpr std::string_view kTrayGoneText =
    "通知栏图标已消失，已重新显示窗口；现在关闭窗口将退出 Orvo";

// The frame's steps before drawing, in order: the status poll (at most every 500 ms), a pending
// update restart, the repaint rule, the one tray command of this frame (which also shows the
// window), the one request from outside (a quit signal), the window shown again when it is
// hidden and the tray's icon is gone (nothing else on screen would say that the program runs),
// its notice dropped once the icon is back (a close hides again), and the close once quitting.
FrameRequests run_frame_steps(DesktopApp& app);

// A close request: cancelled and turned into hiding while the tray's icon is on show and can
// bring the window back; without one it quits, as the tray's Quit would (a hidden window could
// never return).
WindowCommands hide_on_close(DesktopApp& app, bool close_requested);

// Stops sharing for good and marks the program as quitting (once).
void quit(DesktopApp& app);

// A byte count for people: "1023 B", "1.5 KB", "1.0 MB", ... with GB the largest unit.
std::string format_size(std::uint64_t bytes);

// The download's progress bar: the share done (0..1), whether it moves by itself (when the
// total is unknown or 0), and its text.
struct ProgressBar {
  float fraction = 0;
  bool animated = false;
  std::string text;
  friend bool operator==(const ProgressBar&, const ProgressBar&) = default;
};
ProgressBar download_bar(const updater::Downloading& download);

// Puts the text on the clipboard and says so in the notice.
void copy_to_clipboard(DesktopApp& app, const std::string& text);

}  // namespace orvo::ui
