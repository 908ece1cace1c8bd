#include "app/window.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "app/quit_signals.h"
#include "app/sections.h"
#include "app/theme.h"
#include "app/window_rules.h"
#include "app/wiping_allocator.h"
#include "icon/icon.h"
#include "platform/diagnostics.h"
#include "platform/png_codec.h"
#include "tray/tray.h"

namespace orvo::ui {
namespace {

constexpr int kFramesAfterInput = 3;

std::string glfw_error_text() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description ? description : "GLFW 初始化失败";
}

void set_icon(GLFWwindow* window) {
  std::vector<std::uint8_t> pixels = icon_rgba(kWindowIconSize);
  GLFWimage image{kWindowIconSize, kWindowIconSize, pixels.data()};
  glfwSetWindowIcon(window, 1, &image);
}

}  // namespace

// GLFW calls plain functions; each finds its window through the window's user pointer. ImGui's
// backend installs its own callbacks after these and calls them on.
struct WindowCallbacks {
  static NativeWindow& of(GLFWwindow* window) {
    return *static_cast<NativeWindow*>(glfwGetWindowUserPointer(window));
  }
  static void input(GLFWwindow* window) { of(window).input_ = true; }

  static void install(GLFWwindow* window) {
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { input(w); });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { input(w); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { input(w); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { input(w); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { input(w); });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
      // Held back: the app decides whether the close goes through.
      glfwSetWindowShouldClose(w, GLFW_FALSE);
      of(w).close_requested_ = true;
      of(w).input_ = true;
    });
  }
};

std::expected<std::unique_ptr<NativeWindow>, std::string> NativeWindow::open(
    const WindowOptions& options, bool load_fonts_early) {
  // Before ImGui's first block: the fonts below are built with it.
  install_wiping_allocator();
  if (glfwInit() != GLFW_TRUE) return std::unexpected(glfw_error_text());
  // Only once there is a display: a program that cannot open its window ends at once.
  std::unique_ptr<FontLoader> loader =
      load_fonts_early ? FontLoader::start(cjk_candidates(), latin_faces()) : nullptr;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, options.visible ? GLFW_TRUE : GLFW_FALSE);
  // Showing the window again from the tray must not steal the focus.
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "Orvo");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "orvo");
  GLFWwindow* window =
      glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!window) {
    std::string error = glfw_error_text();
    glfwTerminate();
    return std::unexpected(std::move(error));
  }
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  set_icon(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(0);  // the loop waits for events; nothing to pace against
  return std::unique_ptr<NativeWindow>(new NativeWindow(window, std::move(loader)));
}

NativeWindow::NativeWindow(GLFWwindow* window, std::unique_ptr<FontLoader> loader)
    : window_(window), loader_(std::move(loader)) {
  glfwSetWindowUserPointer(window_, this);
  WindowCallbacks::install(window_);
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(loader_ ? loader_->atlas() : nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the window keeps no files of its own
  io.LogFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window_, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");
}

NativeWindow::~NativeWindow() {
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window_);
  glfwTerminate();
}

void NativeWindow::prepare_drawing() {
  if (!loader_) {
    const std::vector<CjkCandidate> candidates = cjk_candidates();
    prepare_drawing(candidates, latin_faces());
    return;
  }
  fonts_ = loader_->finish();
  apply_drawing_style();
}

void NativeWindow::prepare_drawing(std::span<const CjkCandidate> candidates,
                                   const LatinFaces& latin) {
  fonts_ = install_fonts(*ImGui::GetIO().Fonts, candidates, latin);
  apply_drawing_style();
}

void NativeWindow::apply_drawing_style() {
  ImGui::GetIO().FontDefault = fonts_.body;
  apply_theme(ImGui::GetStyle());
  // A new atlas needs a new texture; the backend makes it with the next frame.
  ImGui_ImplOpenGL3_DestroyDeviceObjects();
}

void NativeWindow::draw_frame(const std::function<void()>& draw, bool capture) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  // A hidden window still runs its frames (the app polls and acts in them) but shows nothing,
  // so nothing is rasterized.
  if (!visible() && !capture) return;
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 fill = float_colour(palette::panel_fill);
  glClearColor(fill.x, fill.y, fill.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (capture && width > 0 && height > 0) {
    std::vector<std::uint8_t> upside_down(static_cast<std::size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, upside_down.data());
    pixels_.resize(upside_down.size());
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
      std::memcpy(&pixels_[y * row], &upside_down[(height - 1 - y) * row], row);
    }
    pixels_width_ = width;
    pixels_height_ = height;
  }
  glfwSwapBuffers(window_);
}

std::expected<void, std::string> NativeWindow::save_screenshot(
    const std::filesystem::path& file) const {
  if (pixels_.empty()) return std::unexpected(std::string("no frame captured"));
  auto png = platform::png::encode_rgba8(pixels_width_, pixels_height_, pixels_);
  if (!png) return std::unexpected(png.error());
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return std::unexpected("cannot write " + file.string());
  const bool written = std::fwrite(png->data(), 1, png->size(), out) == png->size();
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) return std::unexpected("cannot write " + file.string());
  return {};
}

bool NativeWindow::take_input() {
  return std::exchange(input_, false);
}

bool NativeWindow::take_close_request() {
  return std::exchange(close_requested_, false);
}

std::pair<int, int> NativeWindow::screen_position() const {
  int x = 0;
  int y = 0;
  glfwGetWindowPos(window_, &x, &y);
  return {x, y};
}

void NativeWindow::show() {
  glfwShowWindow(window_);
}

void NativeWindow::hide() {
  glfwHideWindow(window_);
}

bool NativeWindow::visible() const {
  return glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE;
}

void NativeWindow::close() {
  closing_ = true;
  glfwSetWindowShouldClose(window_, GLFW_TRUE);
}

bool NativeWindow::closing() const {
  return closing_;
}

namespace {

std::pair<double, double> pointer_on_screen(GLFWwindow* window) {
  int wx = 0;
  int wy = 0;
  double cx = 0;
  double cy = 0;
  glfwGetWindowPos(window, &wx, &wy);
  glfwGetCursorPos(window, &cx, &cy);
  return {wx + cx, wy + cy};
}

}  // namespace

void NativeWindow::begin_drag() {
  if (drag_origin_) return;
  drag_origin_ = pointer_on_screen(window_);
  glfwGetWindowPos(window_, &drag_window_origin_.first, &drag_window_origin_.second);
}

void NativeWindow::follow_drag() {
  if (!drag_origin_) return;
  if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
    drag_origin_.reset();
    return;
  }
  const auto [x, y] = pointer_on_screen(window_);
  glfwSetWindowPos(window_, drag_window_origin_.first + static_cast<int>(x - drag_origin_->first),
                   drag_window_origin_.second + static_cast<int>(y - drag_origin_->second));
}

DesktopWindow::DesktopWindow(std::unique_ptr<NativeWindow> window, std::unique_ptr<DesktopApp> app)
    : window_(std::move(window)),
      app_(std::move(app)),
      field_clipboard_(app_ ? app_->clipboard.get() : nullptr) {
  // After the GLFW backend's own clipboard functions, which it installs when the window opens.
  field_clipboard_.install(ImGui::GetIO());
}

DesktopWindow::~DesktopWindow() {
  // Sharing stops while the window (and its GL context) still exists.
  release_app();
}

void DesktopWindow::release_app() {
  field_clipboard_.detach();
  app_.reset();
}

bool DesktopWindow::frame(bool capture) {
  if (closed_ || !app_) return false;
  window_->follow_drag();
  log_.clear();
  Ui ui(window_->fonts(), &log_);

  const WindowCommands before = hide_on_close(*app_, window_->take_close_request());
  if (before.hide) window_->hide();

  FrameRequests requests;
  window_->draw_frame(
      [&] {
        requests = run_frame_steps(*app_);
        draw_central_panel(ui, *app_, requests.commands);
      },
      capture);
  field_clipboard_.forget_paste();
  ++frames_;

  const WindowCommands& after = requests.commands;
  if (after.show) window_->show();
  if (after.hide) window_->hide();
  if (after.begin_window_drag) window_->begin_drag();
  timed_repaint_ = requests.timed_repaint;
  if (timed_repaint_) next_repaint_ = std::chrono::steady_clock::now() + REPAINT_INTERVAL;
  if (after.close) {
    window_->close();
    closed_ = true;
  }
  return !closed_;
}

bool DesktopWindow::turn(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (closed_) return false;
  using namespace std::chrono;
  bool due = frames_owed_ > 0;
  if (due) {
    glfwPollEvents();
  } else {
    std::optional<steady_clock::time_point> until;
    if (timed_repaint_) until = next_repaint_;
    if (deadline) until = until ? std::min(*until, *deadline) : *deadline;
    if (until) {
      const double seconds = duration<double>(*until - steady_clock::now()).count();
      if (seconds > 0) glfwWaitEventsTimeout(seconds);
    } else {
      glfwWaitEvents();
    }
    const auto now = steady_clock::now();
    const bool repaint = timed_repaint_ && now >= next_repaint_;
    const bool woken_early = !until || now < *until;
    due = repaint || woken_early;
  }
  if (window_->take_input()) {
    frames_owed_ = kFramesAfterInput;
    due = true;
  }
  if (!due) return true;
  const bool open = frame();
  if (frames_owed_ > 0) --frames_owed_;
  return open;
}

void DesktopWindow::run() {
  while (turn()) {
  }
}

void wake_window_loop() {
  glfwPostEmptyEvent();
}

int run_desktop_window(gui::LaunchConfig config) {
  // A quit signal reaches the window loop as the tray's Quit would, once the loop runs; one that
  // comes while the app shuts down wakes nothing (the loop has ended) and changes nothing. The
  // signals stay handled until the program ends.
  auto loop_running = std::make_shared<std::atomic<bool>>(true);
  auto requests = std::make_shared<TrayChannel>([loop_running] {
    if (loop_running->load()) wake_window_loop();
  });
  auto signals = QuitSignals::install([requests](int) { requests->send(TrayCommand::Quit); });
  if (!signals) platform::write_diagnostic_line("无法处理退出信号：" + signals.error());

  // The fonts are built while GLFW and the GL context start.
  auto window = NativeWindow::open(WindowOptions{}, true);
  if (!window) {
    platform::write_diagnostic_line("无法创建窗口：" + window.error());
    return 1;
  }
  const bool online_updater = !config.no_updates;
  {
    NativeWindow& native = **window;
    AppParts parts = system_app_parts([&native] { native.prepare_drawing(); },
                                      [] { return create_tray(wake_window_loop); });
    parts.requests = requests;
    auto app = create_app(parts, std::move(config));
    DesktopWindow desktop(std::move(*window), std::move(app));
    desktop.run();
    loop_running->store(false);
  }
  // The update worker may still be inside a check: end without static destructors under it.
  if (online_updater) updater::exit_leaving_update_worker(0);
  return 0;
}

int show_message_window(std::string_view text) {
  WindowOptions options;
  options.width = 440;
  options.height = 120;
  options.min_width = 300;
  options.min_height = 120;
  auto opened = NativeWindow::open(options, true);
  if (!opened) {
    platform::write_diagnostic_line(text);
    return 0;
  }
  NativeWindow& window = **opened;
  window.prepare_drawing();
  int frames_owed = kFramesAfterInput;
  bool done = false;
  while (!done) {
    if (frames_owed > 0) {
      glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    if (window.take_input()) frames_owed = kFramesAfterInput;
    if (window.take_close_request()) done = true;
    if (frames_owed == 0) continue;
    --frames_owed;
    Ui ui(window.fonts(), nullptr);
    window.draw_frame([&] {
      const ImGuiViewport* viewport = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(viewport->WorkPos);
      ImGui::SetNextWindowSize(viewport->WorkSize);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18.0f, 18.0f));
      ImGui::Begin("##message", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_NoSavedSettings);
      ui.wrapped_label(text);
      ui.space(8);
      ButtonLook look;
      look.fill = palette::accent;
      look.size = ImVec2(96.0f, 0.0f);
      ImGui::SetCursorPosX(ImGui::GetWindowWidth() - 96.0f - 18.0f);
      if (ui.button("OK", look)) done = true;
      if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter))) {
        done = true;
      }
      ImGui::End();
      ImGui::PopStyleVar();
    });
  }
  return 0;
}

}  // namespace orvo::ui
