// The desktop window drawn for real under Xvfb (GLFW, OpenGL on llvmpipe, the system's fonts),
// with a scripted host backend and updater: each state is checked through the frame's widget
// log (texts, colours, enabled flags), saved as a PNG in the build tree, and its buttons are
// clicked through real X input (xdotool).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/desktop_app.h"
#include "app/theme.h"
#include "app/window.h"
#include "app/window_rules.h"
#include "platform/x11_clipboard.h"
#include "server/build_label.h"
#include "support/fake_host_backend.h"
#include "support/polling.h"
#include "support/required_tools.h"
#include "support/x11_windows.h"
#include "support/xvfb.h"

namespace orvo::ui {
namespace {

using namespace std::chrono_literals;
using native::CaptureState;
using testing::FakeBackendScript;
using testing::FakeHostBackend;
using testing::FakeUpdater;
using testing::FakeUpdaterScript;

const std::filesystem::path kArtifacts = ORVO_GUI_ARTIFACTS;

// A notification-area icon the test takes away and brings back, as a desktop's tray host would;
// a change wakes the loop, as the real tray's does.
struct ScriptedTray final : Tray {
  TrayChannel channel{wake_window_loop};
  bool shown = true;
  TrayChannel& commands() override { return channel; }
  bool present() const override { return shown; }
  void set_shown(bool now_shown) {
    shown = now_shown;
    channel.wake();
  }
};

class WindowOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::XvfbServer::start({.width = 900, .height = 1700});
    if (!server) ORVO_TOOL_MISSING("no X server: " << server.error());
    xvfb_.emplace(std::move(*server));
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    std::filesystem::create_directories(kArtifacts);
  }

  void TearDown() override {
    desktop_.reset();
    ::unsetenv("DISPLAY");
  }

  // Opens the window and makes the app the way the program does, on the fakes.
  void open(native::ShareOptions options = default_share_options(), bool no_updates = true) {
    WindowOptions window_options;
    window_options.height = window_height_;
    auto window = NativeWindow::open(window_options);
    ASSERT_TRUE(window) << window.error();
    NativeWindow& native = **window;
    AppParts parts;
    parts.prepare_drawing = [&native] { native.prepare_drawing(); };
    parts.backend = [this](native::ShareOptions, std::optional<std::string>) {
      return std::make_unique<FakeHostBackend>(backend_);
    };
    parts.online_updater = [this] { return std::make_unique<FakeUpdater>(updates_); };
    parts.tray = [this]() -> std::unique_ptr<Tray> {
      if (!with_tray_) return nullptr;
      auto tray = std::make_unique<ScriptedTray>();
      tray_ = tray.get();
      return tray;
    };
    const std::string display = xvfb_->display();
    parts.clipboard = [display] { return platform::clipboard::make_x11_clipboard({display}); };
    gui::LaunchConfig config;
    config.options = std::move(options);
    config.no_updates = no_updates;
    auto app = create_app(parts, std::move(config));
    desktop_.emplace(std::move(*window), std::move(app));
    settle();
  }

  DesktopApp& app() { return desktop_->app(); }
  const WidgetLog& log() { return desktop_->log(); }

  // Shows a new status at once, as the next poll would.
  void show(const native::StatusSnapshot& snapshot) {
    backend_->snapshot = snapshot;
    app().snapshot = snapshot;
    settle();
  }

  // A few frames, the last one captured, so layout and hover states have settled.
  void settle() {
    for (int i = 0; i < 3; ++i)
      desktop_->frame(i == 2);
  }

  void save(const std::string& state) {
    settle();
    const auto saved = desktop_->window().save_screenshot(kArtifacts / (state + ".png"));
    EXPECT_TRUE(saved) << saved.error();
  }

  const WidgetRecord& widget(std::string_view text, std::optional<WidgetKind> kind = std::nullopt) {
    const WidgetRecord* record = log().find(text, kind);
    if (!record) {
      ADD_FAILURE() << "nothing drawn with the text " << text;
      static const WidgetRecord kNone;
      return kNone;
    }
    return *record;
  }

  void run_xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    const auto result = testing::run_command(arguments, xvfb_->display());
    ASSERT_EQ(result.status, 0) << "xdotool failed";
  }

  std::pair<int, int> centre_of(const WidgetRecord& record) {
    const auto [x, y] = desktop_->window().screen_position();
    return {x + static_cast<int>(record.x + record.width / 2),
            y + static_cast<int>(record.y + record.height / 2)};
  }

  // Runs the window's own loop until `done` holds, within a bound generous enough for any
  // machine, then settles. The conditions are what ImGui has read from X: a busy machine may
  // take a while to deliver an event and draw the frame that reads it.
  template <class Done>
  bool pump_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < until) {
      if (!desktop_->turn(std::chrono::steady_clock::now() + 20ms)) break;
      held = done();
    }
    settle();
    return held;
  }

  // ImGui has seen the pointer at the screen position.
  bool pointer_at(int x, int y) {
    const auto [left, top] = desktop_->window().screen_position();
    const ImVec2 at = ImGui::GetIO().MousePos;
    return std::abs(at.x - static_cast<float>(x - left)) < 1.0f &&
           std::abs(at.y - static_cast<float>(y - top)) < 1.0f;
  }

  void move_to(int x, int y) {
    run_xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    EXPECT_TRUE(pump_until([&] { return pointer_at(x, y); })) << "the pointer's move was not read";
  }

  // A press of the left button that ImGui has read, and its release.
  void click_at(int x, int y) {
    const double clicked_before = ImGui::GetIO().MouseClickedTime[0];
    run_xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_TRUE(pump_until([&] {
      const ImGuiIO& io = ImGui::GetIO();
      return io.MouseClickedTime[0] != clicked_before && !io.MouseDown[0];
    })) << "the click was not read";
  }

  // Moves the pointer off the widgets, so that the next state is drawn without a hover.
  void move_away() {
    const ImVec2 before = ImGui::GetIO().MousePos;
    run_xdotool({"mousemove", "890", "890"});
    EXPECT_TRUE(pump_until([&] {
      const ImVec2 at = ImGui::GetIO().MousePos;
      return at.x != before.x || at.y != before.y;
    })) << "the pointer's move was not read";
  }

  // Ctrl with `key` (a lower-case letter), held until ImGui has read it in a frame, then let go
  // until ImGui has read that too.
  void ctrl_chord(char key) {
    const std::string name(1, key);
    const int index = ImGui::GetIO().KeyMap[ImGuiKey_A] + (key - 'a');
    run_xdotool({"keydown", "ctrl", "keydown", name});
    EXPECT_TRUE(pump_until([&] {
      const ImGuiIO& io = ImGui::GetIO();
      return io.KeyCtrl && io.KeysDownDuration[index] >= 0.0f;
    })) << "ctrl+"
        << key << " was not read";
    run_xdotool({"keyup", name, "keyup", "ctrl"});
    EXPECT_TRUE(pump_until([&] {
      const ImGuiIO& io = ImGui::GetIO();
      return !io.KeyCtrl && io.KeysDownDuration[index] < 0.0f;
    })) << "the release of ctrl+"
        << key << " was not read";
  }

  void hover(const WidgetRecord& record) {
    const auto [x, y] = centre_of(record);
    move_to(x, y);
  }

  void click(std::string_view text, std::optional<WidgetKind> kind = std::nullopt) {
    const auto [x, y] = centre_of(widget(text, kind));
    click_at(x, y);
    move_away();
  }

  // The last captured frame's pixel at window coordinates.
  Colour pixel(float x, float y) {
    const std::vector<std::uint8_t>& pixels = desktop_->window().screenshot();
    const int width = desktop_->window().framebuffer_width();
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                           4;
    if (at + 3 >= pixels.size()) return {};
    return {pixels[at], pixels[at + 1], pixels[at + 2]};
  }

  std::string clipboard_text() {
    return testing::run_command({"xclip", "-selection", "clipboard", "-o"}, xvfb_->display()).out;
  }

  std::shared_ptr<FakeBackendScript> backend_ = std::make_shared<FakeBackendScript>();
  std::shared_ptr<FakeUpdaterScript> updates_ = std::make_shared<FakeUpdaterScript>();
  // The program's is 760; the lower sections are tested in a window tall enough to show all.
  int window_height_ = 760;
  // The app's tray, when the test asks for one before open().
  bool with_tray_ = false;
  ScriptedTray* tray_ = nullptr;
  std::optional<testing::XvfbServer> xvfb_;
  std::optional<DesktopWindow> desktop_;
};

native::StatusSnapshot running_locally() {
  native::StatusSnapshot snapshot;
  snapshot.running = true;
  snapshot.local_url = "http://127.0.0.1:8787";
  snapshot.port = 8787;
  snapshot.capture = CaptureState::Ready{1920, 1080, 30};
  return snapshot;
}

native::ShareOptions local_options() {
  native::ShareOptions options = default_share_options();
  options.password = "secret123";
  options.allow_internet = false;
  return options;
}

TEST_F(WindowOnXvfb, IdleInvitesToStartAndStartsOnTheButton) {
  open(local_options());
  save("idle");
  EXPECT_EQ(widget("共享未启动", WidgetKind::pill).colour, palette::muted);
  EXPECT_TRUE(log().has("随时开始安全共享"));
  const WidgetRecord& start = widget("开始共享", WidgetKind::button);
  EXPECT_TRUE(start.enabled);
  EXPECT_EQ(start.style, TextStyle::strong);
  EXPECT_GE(start.height, 42.0f);
  EXPECT_TRUE(log().has("连接设置"));
  EXPECT_FALSE(log().has("连接地址")) << "no addresses while nothing runs";
  EXPECT_TRUE(log().has("此选项控制主机编码；浏览器解码由 Windows / 浏览器决定。"));

  click("开始共享", WidgetKind::button);
  EXPECT_THAT(backend_->calls, ::testing::ElementsAre("start"));
  EXPECT_EQ(app().notice, "共享已开始");
  EXPECT_TRUE(log().has("停止共享"));
  EXPECT_TRUE(log().has("连接地址"));
  EXPECT_TRUE(log().has("共享已开始")) << "the notice line";
}

TEST_F(WindowOnXvfb, FrpWithInternetIsRefusedWithADisabledStartAndItsHover) {
  backend_->refusal = "此构建未静态链接进程内 FRP，不能启动此传输方式";
  native::ShareOptions options = default_share_options();
  options.transport = settings::RemoteTransport::FrpInProcess;
  open(options);
  save("refused");
  EXPECT_EQ(widget("共享尚未就绪", WidgetKind::pill).colour, palette::warning);
  EXPECT_TRUE(log().has("共享尚未就绪", WidgetKind::heading));
  EXPECT_EQ(widget(*backend_->refusal, WidgetKind::message_box).colour, palette::warning);
  const WidgetRecord& start = widget("开始共享", WidgetKind::button);
  EXPECT_FALSE(start.enabled);
  // The FRP editor rows, and the transport this build lacks.
  EXPECT_TRUE(log().has("内存 HTTP/WS · 不监听8787"));
  EXPECT_EQ(widget("此构建未包含所选传输，开始共享会明确报错").colour, palette::error);
  EXPECT_FALSE(widget("允许内网 / VPN 连接", WidgetKind::checkbox).enabled);

  hover(start);
  EXPECT_TRUE(log().has(*backend_->refusal, WidgetKind::tooltip));
  save("refused-hover");
  click("开始共享", WidgetKind::button);
  EXPECT_TRUE(backend_->calls.empty()) << "a disabled button starts nothing";
}

TEST_F(WindowOnXvfb, AFailedStartShowsTheErrorAndKeepsTheButton) {
  backend_->start_error = "端口 8787 已被占用";
  open(local_options());
  click("开始共享", WidgetKind::button);
  save("start-failed");
  EXPECT_EQ(app().last_error, "启动失败: 端口 8787 已被占用");
  EXPECT_EQ(widget("启动失败", WidgetKind::pill).colour, palette::error);
  EXPECT_TRUE(log().has("共享启动失败", WidgetKind::heading));
  EXPECT_EQ(widget("启动失败: 端口 8787 已被占用", WidgetKind::message_box).colour, palette::error);
  EXPECT_TRUE(widget("开始共享", WidgetKind::button).enabled);
  EXPECT_EQ(log().all(WidgetKind::message_box).size(), 1u);
  // The notice equals the last error, so no notice line repeats it.
  int shown = 0;
  for (const WidgetRecord& record : log().records()) {
    if (record.text == "启动失败: 端口 8787 已被占用") ++shown;
  }
  EXPECT_EQ(shown, 2) << "the message box and its label, nothing more";
}

TEST_F(WindowOnXvfb, RunningLocallyLocksTheSettingsAndStopsOnTheButton) {
  open(local_options());
  show(running_locally());
  save("running-local");
  EXPECT_EQ(widget("共享正在运行", WidgetKind::pill).colour, palette::success);
  EXPECT_TRUE(log().has("本机共享已开启", WidgetKind::heading));
  EXPECT_EQ(widget("等待远程用户连接；HEVC 编码待机").style, TextStyle::strong);
  EXPECT_EQ(widget("停止共享", WidgetKind::button).colour, palette::error);
  // The locked grid, row by row.
  for (const char* text : {"服务通道", "8787", "访问密码", "••••••••••••", "记住密码", "不保存",
                           "设备码", "正在申请…", "内网 / VPN", "未启用", "DataChannel 兼容通道"}) {
    EXPECT_TRUE(log().has(text)) << text;
  }
  EXPECT_EQ(widget("共享运行中,设置已锁定;停止后可修改").colour, palette::warning);
  EXPECT_FALSE(log().has("secret123")) << "the password stays hidden";
  EXPECT_EQ(widget("采集就绪: 1920×1080 · 目标 30 FPS（非实测帧率）").colour, palette::muted);
  EXPECT_TRUE(log().has("远程未连接：HEVC/MFT 编码器尚未启动"));
  // The address card: the local address, and the internet row without a value.
  EXPECT_TRUE(log().has("http://127.0.0.1:8787"));
  EXPECT_TRUE(log().has("未启用", WidgetKind::label));

  click("显示当前访问密码", WidgetKind::checkbox);
  EXPECT_TRUE(app().show_password);
  EXPECT_EQ(widget("secret123").style, TextStyle::monospace);
  save("running-local-password");
  click("复制当前密码");
  EXPECT_EQ(app().notice, "访问密码已复制");
  EXPECT_EQ(clipboard_text(), "secret123");

  click("停止共享", WidgetKind::button);
  EXPECT_THAT(backend_->calls, ::testing::ElementsAre("stop_by_user"));
  EXPECT_EQ(app().notice, "共享已停止");
  EXPECT_TRUE(log().has("开始共享"));
  EXPECT_TRUE(log().has("共享已停止"));
}

TEST_F(WindowOnXvfb, InternetBeforeTheDeviceCodeShowsTheAgentsMessage) {
  native::ShareOptions options = local_options();
  options.allow_internet = true;
  open(options);
  native::StatusSnapshot snapshot = running_locally();
  snapshot.internet_on = true;
  snapshot.agent_text = "正在申请唯一设备码…";
  show(snapshot);
  save("internet-waiting");
  EXPECT_EQ(widget("本机服务运行中 · 远程未就绪", WidgetKind::pill).colour, palette::warning);
  EXPECT_TRUE(log().has("本机服务已启动，远程访问尚未就绪", WidgetKind::heading));
  EXPECT_EQ(widget("正在申请唯一设备码…", WidgetKind::wrapped_label).colour, palette::warning);
  EXPECT_FALSE(log().has("等待远程用户连接；HEVC 编码待机")) << "no viewer line yet";
  EXPECT_TRUE(log().has("互联网(P2P)"));
  EXPECT_TRUE(log().has("未启用", WidgetKind::label)) << "no public address yet";
}

TEST_F(WindowOnXvfb, AControllingViewerIsShownInTheErrorColour) {
  open(local_options());
  native::StatusSnapshot snapshot = running_locally();
  snapshot.viewer_connected = true;
  snapshot.viewer_controlling = true;
  show(snapshot);
  save("controlled");
  EXPECT_EQ(widget("正在被远程控制", WidgetKind::pill).colour, palette::error);
  const WidgetRecord& line = widget("⚠ 正在被远程控制：远端可以操作鼠标和键盘");
  EXPECT_EQ(line.colour, palette::error);
  EXPECT_EQ(line.style, TextStyle::strong);
  EXPECT_FALSE(log().has("远程未连接：HEVC/MFT 编码器尚未启动"));
}

// The panel's scroll area as ImGui holds it.
const ImGuiWindow* scroll_area() {
  for (const ImGuiWindow* window : GImGui->Windows) {
    if (std::string_view(window->Name).find("##scroll-area") != std::string_view::npos) {
      return window;
    }
  }
  return nullptr;
}

// Hidden by a close while sharing, with the icon gone the window comes back and says why, and
// that a close now quits, in the status card's message box: in view at once in the program's
// 760-pixel window, even when the panel had been scrolled to its end. It stays until the icon is
// back (a close would hide again) or the user acts and another notice takes its place.
TEST_F(WindowOnXvfb, AWindowShownAgainWithoutItsIconSaysWhyInViewUntilTheIconOrTheUser) {
  with_tray_ = true;
  open(local_options());
  ASSERT_NE(tray_, nullptr);
  show(running_locally());
  const auto window = testing::find_window_named(xvfb_->display(), "Orvo");
  ASSERT_TRUE(window);
  const auto hide_with_the_icon_going = [&] {
    ASSERT_TRUE(testing::request_close(xvfb_->display(), *window));
    ASSERT_TRUE(pump_until([&] { return !desktop_->window().visible(); })) << "hidden by the close";
    tray_->set_shown(false);
    ASSERT_TRUE(pump_until([&] {
      return desktop_->window().visible() && log().has(kTrayGoneText);
    })) << "shown again with the notice";
  };

  // The display settings open and the panel scrolled to its end, the status card out of view.
  click("高级画面设置", WidgetKind::collapsing_header);
  const auto [x, y] = centre_of(widget("停止共享", WidgetKind::button));
  run_xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "40",
               "--delay", "10", "5"});
  ASSERT_TRUE(pump_until([] {
    const ImGuiWindow* area = scroll_area();
    return area && area->ScrollMax.y > 0 && area->Scroll.y >= area->ScrollMax.y;
  })) << "the wheel did not scroll the panel";
  const WidgetRecord& scrolled = widget("停止共享", WidgetKind::button);
  ASSERT_LT(scrolled.y + scrolled.height, 0.0f) << "the status card is out of view";
  move_away();

  ASSERT_NO_FATAL_FAILURE(hide_with_the_icon_going());
  save("tray-gone");
  // Wherever the text is drawn, the whole of it lies within the window's client area, 560 by
  // 760 pixels.
  const WidgetRecord& notice = widget(kTrayGoneText);
  const auto width = static_cast<float>(desktop_->window().framebuffer_width());
  const auto height = static_cast<float>(desktop_->window().framebuffer_height());
  ASSERT_EQ(height, static_cast<float>(window_height_));
  EXPECT_GE(notice.x, 0.0f);
  EXPECT_LE(notice.x + notice.width, width);
  EXPECT_GE(notice.y, 0.0f) << "in view without scrolling";
  EXPECT_LE(notice.y + notice.height, height) << "in view without scrolling";
  EXPECT_GE(widget("Orvo", WidgetKind::label).y, 0.0f) << "the panel from its top";
  const WidgetRecord& box = widget(kTrayGoneText, WidgetKind::message_box);
  EXPECT_EQ(box.colour, palette::warning);
  EXPECT_EQ(box.surface.fill, translucent(palette::warning, 0.12));
  EXPECT_LE(box.y + box.height, widget("停止共享", WidgetKind::button).y) << "in the status card";
  int shown = 0;
  for (const WidgetRecord& record : log().records()) {
    if (record.text == kTrayGoneText) ++shown;
  }
  EXPECT_EQ(shown, 2) << "the message box and its label; no line below the sections repeats it";
  EXPECT_TRUE(log().has("等待远程用户连接；HEVC 编码待机")) << "the viewer line stays";

  // It stays while the icon is away, whatever the window draws.
  move_to(x, y);
  move_away();
  EXPECT_TRUE(log().has(kTrayGoneText, WidgetKind::message_box));

  tray_->set_shown(true);
  EXPECT_TRUE(pump_until([&] { return !log().has(kTrayGoneText); })) << "gone with the icon back";

  ASSERT_NO_FATAL_FAILURE(hide_with_the_icon_going());
  click("停止共享", WidgetKind::button);
  EXPECT_EQ(app().notice, "共享已停止");
  EXPECT_FALSE(log().has(kTrayGoneText)) << "the user's stop replaces it";
  EXPECT_TRUE(log().has("共享已停止"));
}

TEST_F(WindowOnXvfb, ThreeLanAddressesEachWithItsCopyButton) {
  native::ShareOptions options = local_options();
  options.allow_lan = true;
  open(options);
  native::StatusSnapshot snapshot = running_locally();
  snapshot.lan_on = true;
  snapshot.lan_urls = {"http://10.0.0.5:8787", "http://172.16.1.2:8787", "http://192.168.1.9:8787"};
  show(snapshot);
  save("lan-addresses");
  std::vector<std::string> rows;
  for (const WidgetRecord& record : log().records()) {
    if (record.text == "局域网") rows.push_back(record.text);
  }
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(log().all(WidgetKind::small_button).size(), 4u + 1u)
      << "one copy per address (local and three LAN) and the password copy";
  click("http://172.16.1.2:8787");  // the address itself does nothing
  EXPECT_EQ(app().notice, "");

  // The copy button beside the second LAN address.
  const WidgetRecord& address = widget("http://172.16.1.2:8787");
  const WidgetRecord* copy = nullptr;
  for (const WidgetRecord* button : log().all(WidgetKind::small_button)) {
    if (button->text == "复制" && std::abs(button->y - address.y) < address.height) copy = button;
  }
  ASSERT_NE(copy, nullptr);
  const auto [x, y] = centre_of(*copy);
  click_at(x, y);
  EXPECT_EQ(app().notice, "已复制: http://172.16.1.2:8787");
  EXPECT_EQ(clipboard_text(), "http://172.16.1.2:8787");
}

TEST_F(WindowOnXvfb, TheEditorCopiesRegeneratesAndShowsThePassword) {
  open(local_options());
  save("editor");
  EXPECT_TRUE(log().has("8787", WidgetKind::number_field));
  click("复制", WidgetKind::small_button);
  EXPECT_EQ(app().notice, "访问密码已复制");
  EXPECT_EQ(clipboard_text(), "secret123");

  click("重新生成");
  EXPECT_EQ(app().options.password, "0123456789abcdef01234567");
  EXPECT_EQ(app().notice, "访问密码已重新生成");
  EXPECT_TRUE(testing::within(10s, [&] { return clipboard_text().empty(); }))
      << "the replaced password is still offered";
  backend_->password_error = "random source";
  click("重新生成");
  EXPECT_EQ(app().notice, "生成失败: random source");
  EXPECT_EQ(app().options.password, "0123456789abcdef01234567") << "unchanged";

  click("显示", WidgetKind::checkbox);
  EXPECT_TRUE(app().show_password);
  EXPECT_EQ(widget("0123456789abcdef01234567", WidgetKind::text_field).kind,
            WidgetKind::text_field);

  app().options.password.clear();
  app().notice = "before";
  settle();
  click("复制", WidgetKind::small_button);
  EXPECT_EQ(app().notice, "before") << "an empty password copies nothing";
}

TEST_F(WindowOnXvfb, EditingACopiedPasswordTakesItOffTheClipboard) {
  open(local_options());
  click("复制", WidgetKind::small_button);
  EXPECT_EQ(clipboard_text(), "secret123");
  const auto [x, y] = centre_of(*log().all(WidgetKind::text_field).front());
  click_at(x, y);
  run_xdotool({"type", "--delay", "5", "4"});
  EXPECT_TRUE(pump_until([&] { return app().options.password == "secret1234"; }));
  EXPECT_TRUE(testing::within(10s, [&] { return clipboard_text().empty(); }))
      << "the edited password's old text is still offered";
}

TEST_F(WindowOnXvfb, APasswordCopiedOutOfItsShownFieldLeavesTheClipboardOnceReplaced) {
  open(local_options());
  click("显示", WidgetKind::checkbox);
  const auto [x, y] = centre_of(*log().all(WidgetKind::text_field).front());
  click_at(x, y);
  ctrl_chord('a');
  ctrl_chord('c');
  EXPECT_TRUE(testing::within(10s, [&] { return clipboard_text() == "secret123"; }));
  click("重新生成");
  EXPECT_TRUE(testing::within(10s, [&] { return clipboard_text().empty(); }))
      << "the replaced password is still offered";
}

TEST_F(WindowOnXvfb, APortBelowTheRangeIsClampedWhenTheEditorIsDrawn) {
  native::ShareOptions options = local_options();
  options.port = 80;
  open(options);
  EXPECT_EQ(app().options.port, 1024);
  EXPECT_EQ(widget("1024", WidgetKind::number_field).kind, WidgetKind::number_field);
}

TEST_F(WindowOnXvfb, FrpWithInternetForcesTheFixedPortAndNoLan) {
  native::ShareOptions options = local_options();
  options.transport = settings::RemoteTransport::FrpInProcess;
  options.allow_lan = true;
  options.port = 9100;
  open(options);
  EXPECT_EQ(app().options.port, 9100) << "internet is off: nothing is forced";
  click("允许互联网远程连接", WidgetKind::checkbox);
  EXPECT_TRUE(app().options.allow_internet);
  EXPECT_FALSE(app().options.allow_lan);
  EXPECT_EQ(app().options.port, 8787);
  EXPECT_TRUE(log().has("内存 HTTP/WS · 不监听8787"));
  EXPECT_FALSE(widget("允许内网 / VPN 连接", WidgetKind::checkbox).enabled);
}

TEST_F(WindowOnXvfb, EveryDrawnTextHasItsGlyphsInTheFontItIsDrawnWith) {
  window_height_ = 1500;
  // Outside texts with everyday characters the program's own texts lack.
  updates_->snapshot.state = updater::Available{1024, "0.2.0", "修复了若干问题，改善画质"};
  updates_->snapshot.notice = "上次安装失败：磁盘空间不足";
  native::ShareOptions options = local_options();
  options.password = "我的密码很长";
  open(options, /*no_updates=*/false);
  const auto check_glyphs = [&](const std::string& state) {
    for (const WidgetRecord& record : log().records()) {
      Ui ui(desktop_->window().fonts(), nullptr);
      ImFont* font = ui.font(record.style);
      const char* at = record.text.c_str();
      const char* end = at + record.text.size();
      while (at < end) {
        unsigned int code = 0;
        const int length = ImTextCharFromUtf8(&code, at, end);
        if (length <= 0) break;
        at += length;
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(code)), nullptr)
            << state << ": U+" << std::hex << code << " of \"" << record.text << "\"";
      }
    }
  };
  check_glyphs("idle");
  native::StatusSnapshot snapshot = running_locally();
  snapshot.viewer_connected = true;
  snapshot.viewer_controlling = true;
  snapshot.internet_on = true;
  snapshot.public_url = "https://relay.orvo.invalid/p2p/123456";
  snapshot.device_code = "123456";
  snapshot.agent_text = "隧道已连接，延迟较低";
  snapshot.media_text = "编码器繁忙，稍后重试";
  app().show_password = true;
  show(snapshot);
  check_glyphs("controlled");
  EXPECT_TRUE(log().has("我的密码很长")) << "the password in the monospace face";
}

TEST_F(WindowOnXvfb, WithNothingToChangeTheWindowDrawsNoFrameWithoutInput) {
  open(local_options());
  for (int i = 0; i < 10; ++i)
    desktop_->turn(std::chrono::steady_clock::now() + 10ms);
  const std::uint64_t before = desktop_->frames_drawn();
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until)
    desktop_->turn(until);
  EXPECT_EQ(desktop_->frames_drawn(), before);

  // While sharing runs, the window repaints by itself to poll the status.
  show(running_locally());
  const std::uint64_t running = desktop_->frames_drawn();
  const auto later = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < later)
    desktop_->turn(later);
  EXPECT_GT(desktop_->frames_drawn(), running);
}

TEST_F(WindowOnXvfb, DraggingTheTitleMovesTheWindowAndTheBuildShowsItsFullLabel) {
  open(local_options());
  const WidgetRecord& title = widget("Orvo", WidgetKind::label);
  EXPECT_EQ(title.style, TextStyle::title);
  const auto [x, y] = centre_of(title);
  const auto before = desktop_->window().screen_position();
  run_xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
  EXPECT_TRUE(pump_until([] { return ImGui::GetIO().MouseDown[0]; })) << "the press was not read";
  run_xdotool({"mousemove", std::to_string(x + 120), std::to_string(y + 70)});
  EXPECT_TRUE(pump_until([&] {
    const auto [left, top] = desktop_->window().screen_position();
    return std::abs(left - before.first - 120) <= 2 && std::abs(top - before.second - 70) <= 2;
  })) << "the window did not follow the pointer";
  run_xdotool({"mouseup", "1"});
  EXPECT_TRUE(pump_until([] { return !ImGui::GetIO().MouseDown[0]; }))
      << "the release was not read";
  const auto after = desktop_->window().screen_position();
  EXPECT_NEAR(after.first - before.first, 120, 2);
  EXPECT_NEAR(after.second - before.second, 70, 2);

  const WidgetRecord* build = nullptr;
  for (const WidgetRecord& record : log().records()) {
    if (record.text.starts_with("build ")) build = &record;
  }
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(build->colour, palette::muted);
  EXPECT_TRUE(log().has("v0.1.5"));
  hover(*build);
  EXPECT_TRUE(log().has(server::kBuildLabel, WidgetKind::tooltip));
}

TEST_F(WindowOnXvfb, ACloseRequestWithoutATrayQuitsAndStopsSharing) {
  open(local_options());
  show(running_locally());
  ASSERT_EQ(app().tray, nullptr);
  const auto window = testing::find_window_named(xvfb_->display(), "Orvo");
  ASSERT_TRUE(window);
  ASSERT_TRUE(testing::request_close(xvfb_->display(), *window));
  bool open_still = true;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (open_still && std::chrono::steady_clock::now() < until) {
    open_still = desktop_->turn(std::chrono::steady_clock::now() + 20ms);
  }
  EXPECT_FALSE(open_still) << "the loop ended";
  EXPECT_TRUE(app().quitting);
  EXPECT_THAT(backend_->calls, ::testing::ElementsAre("shutdown"));
}

// Each channel within `tolerance` of the expected one (the rasterizer rounds, blends and smooths
// edges its own way).
::testing::AssertionResult near(Colour drawn, Colour expected, int tolerance = 2) {
  for (const auto& [a, b] : {std::pair{drawn.r, expected.r}, std::pair{drawn.g, expected.g},
                             std::pair{drawn.b, expected.b}}) {
    if (std::abs(int(a) - int(b)) > tolerance) {
      return ::testing::AssertionFailure()
             << "drawn (" << int(drawn.r) << "," << int(drawn.g) << "," << int(drawn.b)
             << "), expected (" << int(expected.r) << "," << int(expected.g) << ","
             << int(expected.b) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// `colour` at `share` over `below`, as the eye sees a translucent fill.
Colour over(Colour colour, double share, Colour below) {
  const auto mix = [&](std::uint8_t c, std::uint8_t b) {
    return static_cast<std::uint8_t>(c * share + b * (1 - share) + 0.5);
  };
  return {mix(colour.r, below.r), mix(colour.g, below.g), mix(colour.b, below.b)};
}

TEST_F(WindowOnXvfb, ThePillAndTheMessageBoxShowTheirColourAtTheirShare) {
  backend_->start_error = "端口 8787 已被占用";
  open(local_options());
  const WidgetRecord idle = widget("共享未启动", WidgetKind::pill);
  EXPECT_EQ(idle.surface.fill, translucent(palette::muted, 0.18));
  EXPECT_EQ(idle.surface.border, std::nullopt);
  // Inside the pill, left of its text: 18 % of the headline colour over the panel.
  EXPECT_TRUE(near(pixel(idle.x + 3, idle.y + idle.height / 2),
                   over(palette::muted, 0.18, palette::panel_fill)));

  click("开始共享", WidgetKind::button);
  save("message-box");
  const WidgetRecord box = widget("启动失败: 端口 8787 已被占用", WidgetKind::message_box);
  EXPECT_EQ(box.surface.fill, translucent(palette::error, 0.12));
  EXPECT_EQ(box.surface.border, translucent(palette::error, 0.5));
  EXPECT_TRUE(near(pixel(box.x + 4, box.y + box.height / 2),
                   over(palette::error, 0.12, palette::card_fill)));
  // The border lies on the box's edge, over its fill.
  const Colour filled = over(palette::error, 0.12, palette::card_fill);
  EXPECT_TRUE(near(pixel(box.x + box.width / 2, box.y), over(palette::error, 0.5, filled), 8))
      << "the border, half the message colour";
  const WidgetRecord failed = widget("启动失败", WidgetKind::pill);
  EXPECT_TRUE(near(pixel(failed.x + 3, failed.y + failed.height / 2),
                   over(palette::error, 0.18, palette::panel_fill)));
}

TEST_F(WindowOnXvfb, EveryListMarksItsCurrentEntry) {
  window_height_ = 1500;
  open(local_options());
  click("高级画面设置", WidgetKind::collapsing_header);
  const WidgetRecord header = widget("高级画面设置", WidgetKind::collapsing_header);
  EXPECT_EQ(header.surface.fill, theme::widget_fill) << "a header is no selection";
  EXPECT_TRUE(
      near(pixel(header.x + header.width - 4, header.y + header.height / 2), theme::widget_fill));

  // Each combo box opened in turn, the pointer away from its list: the current entry alone is
  // filled with the selection colour, the others show the list's own fill.
  struct Case {
    std::string combo;
    std::string current;
  };
  const Case cases[] = {
      {"默认显示器", "默认显示器"},
      {"30 FPS", "30 FPS"},
      {"自动 · HEVC 优先", "自动 · HEVC 优先"},
      {"自动 · NVIDIA 优先", "自动 · NVIDIA 优先"},
      {"DataChannel 兼容通道", "DataChannel 兼容通道"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.combo);
    click(c.combo, WidgetKind::combo);
    save("marked-" + std::to_string(&c - cases));
    const auto entries = log().all(WidgetKind::combo_entry);
    ASSERT_FALSE(entries.empty()) << "the list is open";
    for (const WidgetRecord* entry : entries) {
      SCOPED_TRACE(entry->text);
      const Colour inside = pixel(entry->x + entry->width - 3, entry->y + entry->height / 2);
      if (entry->text == c.current) {
        EXPECT_TRUE(entry->checked);
        EXPECT_EQ(entry->surface.fill, theme::selection);
        EXPECT_TRUE(near(inside, theme::selection));
      } else {
        EXPECT_FALSE(entry->checked);
        EXPECT_EQ(entry->surface.fill, std::nullopt);
        EXPECT_TRUE(near(inside, theme::widget_fill)) << "the list's fill";
      }
    }
    // Choosing the current entry again closes the list and changes nothing.
    click(c.current, WidgetKind::combo_entry);
    EXPECT_TRUE(log().all(WidgetKind::combo_entry).empty());
  }
  EXPECT_EQ(app().options.fps, 30u);
}

TEST_F(WindowOnXvfb, HoveredFieldsTakeTheHoverBorderAndFill) {
  open(local_options());
  const Surface hovered{theme::hovered_fill, theme::hovered_border};
  struct Case {
    std::string text;
    WidgetKind kind;
  };
  const Case cases[] = {
      {"8787", WidgetKind::number_field},
      {"", WidgetKind::text_field},  // the masked password
      {"显示", WidgetKind::checkbox},
      {"记住访问密码", WidgetKind::checkbox},
      {"允许互联网远程连接", WidgetKind::checkbox},
      {"DataChannel 兼容通道", WidgetKind::combo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.empty() ? "password" : c.text);
    const WidgetRecord before = widget(c.text, c.kind);
    EXPECT_NE(before.surface, hovered) << "not while the pointer is elsewhere";
    hover(before);
    save("hovered-" + std::to_string(&c - cases));
    const WidgetRecord field = widget(c.text, c.kind);
    EXPECT_EQ(field.surface, hovered);
    // A check box's frame is its box, the square at the start of its row.
    const float width = c.kind == WidgetKind::checkbox ? field.height : field.width;
    EXPECT_TRUE(near(pixel(field.x + 3, field.y + field.height / 2), theme::hovered_fill))
        << "the fill";
    EXPECT_TRUE(near(pixel(field.x + width / 2, field.y - 1), theme::hovered_border, 12))
        << "the border, one point outside";
    move_away();
  }
}

std::vector<std::string> checked_entries(const WidgetLog& log) {
  std::vector<std::string> checked;
  for (const WidgetRecord* entry : log.all(WidgetKind::combo_entry)) {
    if (entry->checked) checked.push_back(entry->text);
  }
  return checked;
}

TEST_F(WindowOnXvfb, DisplaySettingsClampWhenExpandedAndLockWhileSharing) {
  window_height_ = 1500;
  native::ShareOptions options = local_options();
  options.fps = 25;
  options.jpeg_width = 4000;
  options.jpeg_quality = 200;
  open(options);
  EXPECT_FALSE(widget("高级画面设置", WidgetKind::collapsing_header).checked) << "starts closed";
  EXPECT_FALSE(log().has("25 FPS")) << "nothing below a closed header";
  EXPECT_EQ(app().options.jpeg_width, 4000u) << "nothing clamped before it is drawn";

  click("高级画面设置", WidgetKind::collapsing_header);
  save("display-settings");
  EXPECT_EQ(app().options.jpeg_width, 3840u);
  EXPECT_EQ(app().options.jpeg_quality, 95);
  EXPECT_EQ(app().options.fps, 25u);
  const WidgetRecord* quality = nullptr;
  for (const WidgetRecord* slider : log().all(WidgetKind::slider)) {
    if (slider->text == "95") quality = slider;
  }
  ASSERT_NE(quality, nullptr);
  EXPECT_FALSE(quality->enabled) << "the automatic codec leaves JPEG quality alone";
  EXPECT_TRUE(log().has("30/60 FPS 请配合 HEVC 使用;改动在下次开始共享时生效"));

  click("25 FPS", WidgetKind::combo);
  EXPECT_THAT(log().all(WidgetKind::combo_entry).size(), 5u);
  EXPECT_TRUE(checked_entries(log()).empty()) << "25 is none of the entries";
  click("60 FPS", WidgetKind::combo_entry);
  EXPECT_EQ(app().options.fps, 60u);

  click("自动 · HEVC 优先", WidgetKind::combo);
  click("JPEG 兼容", WidgetKind::combo_entry);
  EXPECT_EQ(app().options.codec, native::VideoCodecChoice::jpeg_compatibility);
  for (const WidgetRecord* slider : log().all(WidgetKind::slider)) {
    if (slider->text == "95") {
      EXPECT_TRUE(slider->enabled);
    }
  }

  click("自动 · NVIDIA 优先", WidgetKind::combo);
  click("仅 Intel 集成显卡", WidgetKind::combo_entry);
  EXPECT_EQ(app().options.encoder, hevc_engine::EncoderPreference::intel);

  app().options.jpeg_width = 320;
  app().options.jpeg_quality = 200;  // now with the JPEG codec, the slider enabled
  settle();
  EXPECT_EQ(app().options.jpeg_width, 640u);
  EXPECT_EQ(app().options.jpeg_quality, 95);

  // While sharing, the same options read back locked.
  app().options = local_options();
  show(running_locally());
  for (const char* text :
       {"显示器", "默认显示器", "帧率", "30 FPS", "画面宽度", "1920 px", "画面编码",
        "自动 · HEVC 优先", "HEVC 编码显卡", "自动 · NVIDIA 优先", "JPEG 质量", "75"}) {
    EXPECT_TRUE(log().has(text)) << text;
  }
  EXPECT_TRUE(log().all(WidgetKind::slider).empty());
  save("display-settings-locked");

  click("高级画面设置", WidgetKind::collapsing_header);
  EXPECT_FALSE(log().has("30/60 FPS 请配合 HEVC 使用;改动在下次开始共享时生效"));
  EXPECT_FALSE(log().has("默认显示器"));
}

TEST_F(WindowOnXvfb, TheFrpPanelImportsIntoNothingAndEmptiesItsField) {
  window_height_ = 1500;
  backend_->refusal = "此构建未静态链接进程内 FRP，不能启动此传输方式";
  native::ShareOptions options = local_options();
  options.transport = settings::RemoteTransport::FrpInProcess;
  open(options);
  EXPECT_TRUE(log().has("内置 FRP 会话", WidgetKind::heading));
  EXPECT_TRUE(log().has("源码静态链接 · 无 frpc.exe / Node 子进程 · 无本机 TCP 回源"));
  EXPECT_EQ(widget("尚未领取会话；当前分配服务未自动接入，不能直接启动公网隧道").colour,
            palette::warning);
  EXPECT_FALSE(widget("调试：导入一次性受限租约（仅内存）", WidgetKind::collapsing_header).checked);
  EXPECT_FALSE(log().has("导入到内存"));

  click("调试：导入一次性受限租约（仅内存）", WidgetKind::collapsing_header);
  const WidgetRecord* field = log().all(WidgetKind::text_field).back();
  const auto [x, y] = centre_of(*field);
  click_at(x, y);
  run_xdotool({"type", "--delay", "5", "{\"lease\":1}"});
  pump_until([&] { return app().lease_text.text() == "{\"lease\":1}"; });
  save("frp-lease-typed");
  EXPECT_EQ(app().lease_text.text(), "{\"lease\":1}");
  click("导入到内存", WidgetKind::button);
  EXPECT_THAT(backend_->imported_leases, ::testing::ElementsAre("{\"lease\":1}"));
  EXPECT_EQ(app().notice, "FRP 会话导入失败: 此构建未静态链接进程内 FRP");
  EXPECT_EQ(app().last_error, app().notice);
  EXPECT_EQ(app().lease_text.text(), "");

  // While a local-only session runs: the title, the static line and, with an error, the red
  // line; nothing else.
  app().options.allow_internet = false;
  native::StatusSnapshot snapshot = running_locally();
  snapshot.error = "共享服务意外停止";
  show(snapshot);
  EXPECT_EQ(widget("本次连接已失败，未提供可用公网入口。").colour, palette::error);
  EXPECT_FALSE(log().has("尚未领取会话；当前分配服务未自动接入，不能直接启动公网隧道"));
}

TEST_F(WindowOnXvfb, TheLeaseFieldTakesAtMost65536CharactersPasted) {
  window_height_ = 1500;
  native::ShareOptions options = local_options();
  options.transport = settings::RemoteTransport::FrpInProcess;
  open(options);
  click("调试：导入一次性受限租约（仅内存）", WidgetKind::collapsing_header);
  // The test's own holder of the X clipboard, as another program would offer the text.
  auto clipboard = platform::clipboard::make_x11_clipboard({xvfb_->display()});
  const auto paste = [&](const std::string& text) {
    ASSERT_TRUE(clipboard->write_text(text));
    const WidgetRecord* field = log().all(WidgetKind::text_field).back();
    const auto [x, y] = centre_of(*field);
    click_at(x, y);
    // ImGui 1.86 reads keys as held at a frame, so each stays down until a frame has read it.
    ctrl_chord('a');
    ctrl_chord('v');
  };
  // Whatever its size, a paste is cut to the first 65,536 characters; ImGui alone would refuse
  // one larger than the field's buffer and leave the field empty.
  struct Case {
    std::string character;
    std::size_t count;
  };
  for (const Case& c : {Case{"a", 65537}, Case{"a", 100000}, Case{"a", 300000}, Case{"租", 300000},
                        Case{"租", 65537}}) {
    SCOPED_TRACE(c.character + " x " + std::to_string(c.count));
    std::string text;
    for (std::size_t i = 0; i < c.count; ++i)
      text += c.character;
    paste(text);
    EXPECT_EQ(app().lease_text.text().size(), 65536u * c.character.size());
    EXPECT_TRUE(app().lease_text.text() ==
                std::string_view(text).substr(0, 65536 * c.character.size()))
        << "the first characters of the paste";
  }

  // A paste into the full field (still being edited, the cursor after the last paste) adds
  // nothing.
  ASSERT_TRUE(clipboard->write_text("more"));
  ctrl_chord('v');
  EXPECT_EQ(app().lease_text.text().size(), 65536u * 3);
  EXPECT_EQ(app().lease_text.text().find("more"), std::string_view::npos);

  click("导入到内存", WidgetKind::button);
  EXPECT_TRUE(backend_->imported_leases.empty()) << "refused before the backend";
  EXPECT_EQ(app().notice, "FRP 会话导入失败: FRP 会话超过64KiB");
  EXPECT_EQ(app().lease_text.text(), "");
}

struct UpdateCase {
  const char* name;
  updater::UpdateState state;
  std::vector<std::pair<std::string, Colour>> texts;
  std::optional<std::string> button;
};

TEST_F(WindowOnXvfb, TheUpdatePanelInEveryState) {
  window_height_ = 1500;
  open(local_options(), /*no_updates=*/false);
  const std::vector<UpdateCase> cases = {
      {"checking", updater::Checking{}, {{"正在检查新版本…", palette::muted}}, std::nullopt},
      {"up-to-date",
       updater::UpToDate{},
       {{"当前已是最新版本 (0.1.5)", palette::success}},
       "再次检查"},
      {"available",
       updater::Available{52428800, "0.2.0", "修复了若干问题"},
       {{"发现新版本 0.2.0", palette::text},
        {"修复了若干问题", palette::muted},
        {"安装包大小: 50.0 MB", palette::muted},
        {"安装完成后将自动重新启动，保留设备码和用户设置。", palette::warning}},
       "一键下载并升级"},
      {"downloading",
       updater::Downloading{2048, "0.2.0", 1024},
       {{"正在下载 0.2.0…", palette::text}, {"下载完成后将自动启动安装程序。", palette::muted}},
       std::nullopt},
      {"installing",
       updater::Installing{"0.2.0"},
       {{"正在安装 0.2.0，应用即将重启…", palette::success}},
       std::nullopt},
      {"failed",
       updater::Failed{"连续 30 秒没有收到服务器的数据"},
       {{"更新失败: 连续 30 秒没有收到服务器的数据", palette::error}},
       "重试检查"},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    updates_->snapshot.state = c.state;
    updates_->snapshot.notice = "上次安装失败: 安装包校验失败";
    settle();
    save(std::string("update-") + c.name);
    EXPECT_TRUE(log().has("在线更新", WidgetKind::heading));
    EXPECT_TRUE(log().has("当前版本: 0.1.5"));
    EXPECT_EQ(widget("上次安装失败: 安装包校验失败").colour, palette::error);
    for (const auto& [text, colour] : c.texts)
      EXPECT_EQ(widget(text).colour, colour) << text;
    for (const char* button : {"再次检查", "一键下载并升级", "重试检查"}) {
      EXPECT_EQ(log().has(button, WidgetKind::button), c.button == button) << button;
    }
  }

  // The progress bar of a download with its sizes; animated ones have no fixed share.
  updates_->snapshot.state = updater::Downloading{2048, "0.2.0", 1024};
  settle();
  EXPECT_TRUE(widget("1.0 KB / 2.0 KB", WidgetKind::progress_bar).enabled) << "static";
  updates_->snapshot.state = updater::Downloading{std::nullopt, "0.2.0", 1024};
  settle();
  EXPECT_FALSE(widget("1.0 KB", WidgetKind::progress_bar).enabled) << "animated";

  // The buttons call the updater; a refused start lands in the notice.
  updates_->snapshot.state = updater::UpToDate{};
  settle();
  click("再次检查", WidgetKind::button);
  EXPECT_EQ(updates_->checks, 1);
  updates_->snapshot.state = updater::Failed{"x"};
  settle();
  click("重试检查", WidgetKind::button);
  EXPECT_EQ(updates_->checks, 2);
  updates_->snapshot.state = updater::Available{std::nullopt, "0.2.0", ""};
  updates_->start_error = "更新线程已退出";
  settle();
  EXPECT_FALSE(log().has("安装包大小", WidgetKind::label));
  click("一键下载并升级", WidgetKind::button);
  EXPECT_EQ(updates_->starts, 1);
  EXPECT_EQ(app().notice, "启动更新失败: 更新线程已退出");

  // The caution follows sharing.
  show(running_locally());
  EXPECT_TRUE(log().has("下载不影响当前共享；安装时会断开远程连接，并重启应用。"));
  EXPECT_FALSE(log().has("安装完成后将自动重新启动，保留设备码和用户设置。"));
}

TEST_F(WindowOnXvfb, NoUpdateSectionWithNoUpdates) {
  open(local_options(), /*no_updates=*/true);
  EXPECT_FALSE(log().has("在线更新"));
  EXPECT_FALSE(log().has("当前版本: 0.1.5"));
}

}  // namespace
}  // namespace orvo::ui
