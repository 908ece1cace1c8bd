// The desktop program's native window: GLFW with an OpenGL 3.3 core context, Dear ImGui drawn
// into it, and the event loop on the calling (main) thread. GLFW changes windows only on that
// thread; other threads wake the loop with glfwPostEmptyEvent.
//
// The loop draws only when something can change: after input (a few frames, so that a click
// is seen down and up and its result drawn), after a wake-up, and every 500 ms while the app
// asks for timed repaints (sharing runs, or the updater is active). Otherwise it sleeps in
// glfwWaitEvents and the window costs nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_app.h"
#include "app/field_clipboard.h"
#include "app/ui.h"
#include "bin/orvo-gui/launch_config.h"

struct GLFWwindow;

namespace orvo::ui {

struct WindowOptions {
  std::string title = "Orvo";
  int width = 560;
  int height = 760;
  int min_width = 480;
  int min_height = 620;
  bool visible = true;
};

// A window with its GL context and ImGui context; everything goes when it goes.
class NativeWindow {
 public:
  // The error is GLFW's own description (no display, no GL context, ...). With
  // `load_fonts_early`, the system's fonts are built on a thread of their own while the window
  // and its GL context are made, and become the window's at prepare_drawing().
  static std::expected<std::unique_ptr<NativeWindow>, std::string> open(
      const WindowOptions& options, bool load_fonts_early = false);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  GLFWwindow* handle() const { return window_; }
  const FontSet& fonts() const { return fonts_; }
  // Takes the loader's fonts (or builds the atlas with the system's candidates) and applies the
  // theme.
  void prepare_drawing();
  void prepare_drawing(std::span<const CjkCandidate> candidates, const LatinFaces& latin);

  // One frame: ImGui's new frame, `draw`, render, swap. With `capture`, the frame's pixels are
  // kept for screenshot().
  void draw_frame(const std::function<void()>& draw, bool capture = false);
  // RGBA rows from the top, of the last captured frame.
  const std::vector<std::uint8_t>& screenshot() const { return pixels_; }
  int framebuffer_width() const { return pixels_width_; }
  int framebuffer_height() const { return pixels_height_; }
  // Saves the last captured frame as a PNG file.
  std::expected<void, std::string> save_screenshot(const std::filesystem::path& file) const;

  // Input since the last call (key, mouse, text, scroll, focus, resize, expose).
  bool take_input();
  // A close request since the last call; requests are held back until the app decides.
  bool take_close_request();

  // The top left of the window's client area on the screen.
  std::pair<int, int> screen_position() const;

  void show();
  void hide();
  bool visible() const;
  void close();
  bool closing() const;
  // Moves the window with the pointer while the left button is held.
  void begin_drag();
  void follow_drag();

 private:
  NativeWindow(GLFWwindow* window, std::unique_ptr<FontLoader> loader);
  void apply_drawing_style();

  GLFWwindow* window_ = nullptr;
  // Owns the atlas of the ImGui context while there is a loader; outlives the context.
  std::unique_ptr<FontLoader> loader_;
  FontSet fonts_;
  bool input_ = false;
  bool close_requested_ = false;
  bool closing_ = false;
  std::optional<std::pair<double, double>> drag_origin_;  // pointer on screen at the press
  std::pair<int, int> drag_window_origin_{0, 0};
  std::vector<std::uint8_t> pixels_;
  int pixels_width_ = 0;
  int pixels_height_ = 0;

  friend struct WindowCallbacks;
};

// The window and the app together, as the program runs them.
class DesktopWindow {
 public:
  DesktopWindow(std::unique_ptr<NativeWindow> window, std::unique_ptr<DesktopApp> app);
  ~DesktopWindow();

  // One turn of the loop: wait as the repaint rule says (at most until `deadline`, when
  // given), then draw the frames that are due. False once the window has closed.
  bool turn(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Draws one frame now, whatever the rule says; false once the window has closed.
  bool frame(bool capture = false);
  void run();

  NativeWindow& window() { return *window_; }
  DesktopApp& app() { return *app_; }
  const WidgetLog& log() const { return log_; }
  std::uint64_t frames_drawn() const { return frames_; }
  // Destroys the app (stopping sharing) while the window still exists.
  void release_app();

 private:
  std::unique_ptr<NativeWindow> window_;
  std::unique_ptr<DesktopApp> app_;
  // The fields paste and copy through the app's clipboard.
  FieldClipboard field_clipboard_;
  WidgetLog log_;
  std::uint64_t frames_ = 0;
  int frames_owed_ = 3;  // drawn without waiting: the first ones, and after input
  bool timed_repaint_ = false;
  std::chrono::steady_clock::time_point next_repaint_{};
  bool closed_ = false;
};

// Wakes a loop waiting for events, from any thread.
void wake_window_loop();

// The program's window: opens it, creates the app and runs until it closes. 0 after a normal
// close, 1 with the error on standard error when the window cannot be opened. Ends the process
// through the updater's exit when the online updater ran.
int run_desktop_window(gui::LaunchConfig config);

// A small window titled "Orvo" with the text and an OK button; Enter, the button or closing it
// ends it. Without a display the text goes to standard error. Returns 0.
int show_message_window(std::string_view text);

}  // namespace orvo::ui
