// The desktop window's costs on Xvfb with Mesa's llvmpipe:
//   - launch to first frame: orvo-gui started as a process until its window shows the panel's
//     colour (goal <= 1.5 s);
//   - CPU and wall time per frame of the main panel while sharing runs (in process, scripted
//     backend);
//   - CPU of the window alone while it repaints every 500 ms (goal <= 3% of one core), and of the
//     whole program sharing an idle screen.
//
//   gui_window_bench [launches]            (default 10)
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_app.h"
#include "app/window.h"
#include "cpu_time.h"
#include "platform/fake_clipboard.h"
#include "spread.h"
#include "support/fake_host_backend.h"
#include "support/programs.h"
#include "support/x11_windows.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvo::testing::ChildProcess;

using orvo::bench::median;
using orvo::bench::ms_between;

// The pixel at (x, y) of a window, as 0xRRGGBB; none when it cannot be read.
std::optional<std::uint32_t> window_pixel(xcb_connection_t* connection, xcb_window_t window, int x,
                                          int y) {
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, 1, 1, ~0u),
      nullptr);
  if (!reply) return std::nullopt;
  std::optional<std::uint32_t> pixel;
  if (xcb_get_image_data_length(reply) >= 4) {
    const std::uint8_t* data = xcb_get_image_data(reply);
    pixel = (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[1]} << 8) | data[0];
  }
  std::free(reply);
  return pixel;
}

struct Launch {
  double mapped_ms = 0;
  double first_frame_ms = 0;
};

std::optional<Launch> launch_once(const orvo::testing::XvfbServer& xvfb) {
  orvo::testing::TempDir home("orvo_gui_bench");
  const auto start = Clock::now();
  auto program =
      ChildProcess::start({"env", "DISPLAY=" + xvfb.display(), "LIBGL_ALWAYS_SOFTWARE=1",
                           "LOCALAPPDATA=" + home.path().string(), ORVO_GUI_PATH, "--no-updates"});
  if (!program) return std::nullopt;
  xcb_connection_t* connection = xcb_connect(xvfb.display().c_str(), nullptr);
  Launch launch;
  std::optional<orvo::testing::WindowId> window;
  constexpr std::uint32_t kPanelFill = 0x0B1220;
  while (Clock::now() - start < 10s) {
    if (!window) {
      window = orvo::testing::find_window_of_process(xvfb.display(), program->pid());
      if (window) launch.mapped_ms = ms_between(start, Clock::now());
    } else if (window_pixel(connection, *window, 4, 700) == kPanelFill) {
      launch.first_frame_ms = ms_between(start, Clock::now());
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  xcb_disconnect(connection);
  if (window) orvo::testing::request_close(xvfb.display(), *window);
  program->wait(10s);
  if (launch.first_frame_ms == 0) return std::nullopt;
  return launch;
}

// The window in this process on the scripted backend, sharing with every section shown.
struct WindowRig {
  std::shared_ptr<orvo::testing::FakeBackendScript> backend =
      std::make_shared<orvo::testing::FakeBackendScript>();
  std::shared_ptr<orvo::testing::FakeUpdaterScript> updates =
      std::make_shared<orvo::testing::FakeUpdaterScript>();
  std::optional<orvo::ui::DesktopWindow> desktop;

  // Every section shown: the update panel with a download under way, the FRP panel, and the
  // display settings opened (with a click on their header, as a user would).
  void show_every_section(const std::string& display) {
    desktop->app().options.transport = orvo::settings::RemoteTransport::FrpInProcess;
    desktop->app().options.allow_internet = false;
    for (int i = 0; i < 3; ++i)
      desktop->frame();
    const auto* header = desktop->log().find("高级画面设置");
    if (!header) return;
    orvo::testing::run_command({"xdotool", "mousemove", std::to_string(int(header->x + 20)),
                                std::to_string(int(header->y + header->height / 2)), "click", "1"},
                               display);
    const auto until = Clock::now() + 500ms;
    while (Clock::now() < until)
      desktop->turn(Clock::now() + 20ms);
    orvo::testing::run_command({"xdotool", "mousemove", "1200", "890"}, display);
    for (int i = 0; i < 3; ++i)
      desktop->frame();
  }

  bool open() {
    auto window = orvo::ui::NativeWindow::open(orvo::ui::WindowOptions{});
    if (!window) {
      std::fprintf(stderr, "no window: %s\n", window.error().c_str());
      return false;
    }
    orvo::ui::NativeWindow& native = **window;
    orvo::ui::AppParts parts;
    parts.prepare_drawing = [&native] { native.prepare_drawing(); };
    parts.backend = [this](orvo::native::ShareOptions, std::optional<std::string>) {
      return std::make_unique<orvo::testing::FakeHostBackend>(backend);
    };
    parts.online_updater = [this] { return std::make_unique<orvo::testing::FakeUpdater>(updates); };
    parts.tray = [] { return nullptr; };
    parts.clipboard = [] { return std::make_unique<orvo::platform::clipboard::FakeClipboard>(); };
    updates->snapshot.state = orvo::updater::Downloading{52428800, "0.2.0", 10485760};
    orvo::gui::LaunchConfig config;
    config.options = orvo::ui::default_share_options();
    config.options.password = "secret123";
    config.options.allow_lan = true;
    auto app = orvo::ui::create_app(parts, std::move(config));
    backend->snapshot.running = true;
    backend->snapshot.internet_on = true;
    backend->snapshot.local_url = "http://127.0.0.1:8787";
    backend->snapshot.lan_urls = {"http://10.0.0.5:8787", "http://192.168.1.9:8787"};
    backend->snapshot.public_url = "https://relay.orvo.invalid/p2p/123456";
    backend->snapshot.device_code = "123456";
    backend->snapshot.viewer_connected = true;
    backend->snapshot.capture = orvo::native::CaptureState::Ready{1920, 1080, 30};
    backend->snapshot.media_text = "GPU-NV12 · 自动 · NVIDIA 优先";
    app->snapshot = backend->snapshot;
    desktop.emplace(std::move(*window), std::move(app));
    for (int i = 0; i < 5; ++i)
      desktop->frame();
    return true;
  }
};

void measure_frames(const std::string& display) {
  WindowRig rig;
  if (!rig.open()) return;
  rig.show_every_section(display);
  constexpr int kFrames = 300;
  const double cpu_before = orvo::bench::self_cpu_seconds();
  const auto wall_before = Clock::now();
  for (int i = 0; i < kFrames; ++i)
    rig.desktop->frame();
  const double cpu = orvo::bench::self_cpu_seconds() - cpu_before;
  const double wall = ms_between(wall_before, Clock::now());
  std::printf(
      "  one frame, sharing, every section:  %6.2f ms CPU, %6.2f ms wall   (goal <= 16 ms; %d "
      "frames at 560x760)\n",
      cpu * 1000 / kFrames, wall / kFrames, kFrames);
}

void measure_idle_repaints() {
  WindowRig rig;
  if (!rig.open()) return;
  const auto span = 10s;
  const std::uint64_t frames_before = rig.desktop->frames_drawn();
  const double cpu_before = orvo::bench::self_cpu_seconds();
  const auto until = Clock::now() + span;
  while (Clock::now() < until)
    rig.desktop->turn(until);
  const double cpu = orvo::bench::self_cpu_seconds() - cpu_before;
  std::printf(
      "  window repainting every 500 ms:     %6.2f %% of one core   (goal <= 3 %%; %llu frames in "
      "%lld s)\n",
      cpu * 100 / std::chrono::duration<double>(span).count(),
      static_cast<unsigned long long>(rig.desktop->frames_drawn() - frames_before),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(span).count()));
}

// User and system time of a process so far, from its proc entry.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void measure_sharing_program(const orvo::testing::XvfbServer& xvfb) {
  orvo::testing::TempDir home("orvo_gui_bench");
  auto program = ChildProcess::start(
      {"env", "-u", "ORVO_AGENT_PATH", "DISPLAY=" + xvfb.display(), "LIBGL_ALWAYS_SOFTWARE=1",
       "LOCALAPPDATA=" + home.path().string(), ORVO_GUI_PATH, "--no-updates", "--autostart",
       "--password", "bench-password", "--port", "0"});
  if (!program) return;
  std::this_thread::sleep_for(4s);  // start, warm-up, first polls
  const double before = process_cpu_seconds(program->pid());
  std::this_thread::sleep_for(10s);
  const double cpu = process_cpu_seconds(program->pid()) - before;
  std::printf(
      "  orvo-gui sharing an idle screen:    %6.2f %% of one core   (window, status polls, "
      "capture; 10 s)\n",
      cpu * 10);
  if (auto window = orvo::testing::find_window_of_process(xvfb.display(), program->pid())) {
    orvo::testing::request_close(xvfb.display(), *window);
  }
  program->wait(10s);
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto xvfb = orvo::testing::XvfbServer::start({.width = 1280, .height = 900});
  if (!xvfb) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  std::printf("orvo-gui window on a 1280x900 Xvfb display, Mesa llvmpipe\n");

  std::vector<double> mapped;
  std::vector<double> first;
  for (int i = 0; i < launches; ++i) {
    if (const auto launch = launch_once(*xvfb)) {
      mapped.push_back(launch->mapped_ms);
      first.push_back(launch->first_frame_ms);
    }
  }
  std::printf(
      "  launch to window:                   median %6.0f ms\n"
      "  launch to first frame:              median %6.0f ms, max %6.0f ms   (goal <= 1500 ms; "
      "%zu launches)\n",
      median(mapped), median(first),
      first.empty() ? 0.0 : *std::max_element(first.begin(), first.end()), first.size());
  measure_frames(xvfb->display());
  measure_idle_repaints();
  measure_sharing_program(*xvfb);
  return 0;
}
