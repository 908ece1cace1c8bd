// The desktop program's tray on Xvfb with a private session bus and a test watcher:
//   - a tray command to the window on the screen: from the menu's Event call (and the icon's
//     Activate) over the bus until the hidden window's MapNotify reaches an X client
//     (goal <= 50 ms);
//   - CPU of the program sharing an idle screen with its window hidden by a close
//     (goal <= 3% of one core).
//
//   gui_tray_bench [rounds]            (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spread.h"
#include "support/programs.h"
#include "support/session_bus.h"
#include "support/tray_host.h"
#include "support/x11_windows.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvo::testing::ChildProcess;

using orvo::bench::ms_between;
using orvo::bench::spread;
using orvo::bench::Spread;

// User and system time of a process so far, from its proc entry.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stoull(field);
    if (index == 15) break;
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  auto xvfb = orvo::testing::XvfbServer::start({.width = 1280, .height = 900});
  if (!xvfb) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  auto bus = orvo::testing::SessionBus::start();
  if (!bus) {
    std::fprintf(stderr, "no dbus-daemon: %s\n", bus.error().c_str());
    return 1;
  }
  orvo::testing::TestWatcher watcher(bus->address());
  orvo::testing::TempDir home("orvo_tray_bench");
  auto program =
      ChildProcess::start({"env", "-u", "ORVO_AGENT_PATH", "DISPLAY=" + xvfb->display(),
                           "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "LIBGL_ALWAYS_SOFTWARE=1",
                           "LOCALAPPDATA=" + home.path().string(), ORVO_GUI_PATH, "--no-updates",
                           "--autostart", "--password", "bench-password", "--port", "0"});
  if (!program || !watcher.wait_for_registrations(1, 15s)) {
    std::fprintf(stderr, "no tray: %s\n", program ? program->error_text().c_str() : "");
    return 1;
  }
  std::optional<orvo::testing::WindowId> window;
  within(15s, [&] {
    window = orvo::testing::find_window_of_process(xvfb->display(), program->pid());
    return window.has_value();
  });
  if (!window) {
    std::fprintf(stderr, "no window\n");
    return 1;
  }
  orvo::testing::TrayHost host(bus->address(), watcher.registrations().front());
  orvo::testing::MapEvents events(xvfb->display(), *window);
  std::printf("orvo-gui sharing with its tray on a 1280x900 Xvfb display, Mesa llvmpipe\n");

  const auto hide = [&] {
    orvo::testing::request_close(xvfb->display(), *window);
    return events.wait_for_unmap(5s);
  };
  std::vector<double> by_menu;
  std::vector<double> by_icon;
  for (int round = 0; round < rounds; ++round) {
    for (const bool menu : {true, false}) {
      if (!hide()) continue;
      std::this_thread::sleep_for(150ms);  // the loop asleep again, as a user would find it
      const auto sent = Clock::now();
      if (menu) {
        host.menu_event(1);
      } else {
        host.activate();
      }
      if (events.wait_for_map(5s))
        (menu ? by_menu : by_icon).push_back(ms_between(sent, Clock::now()));
    }
  }
  const Spread menu = spread(by_menu);
  const Spread icon = spread(by_icon);
  std::printf(
      "  menu \"打开 Orvo\" to window shown:     median %6.2f ms, p90 %6.2f ms, max %6.2f ms   "
      "(goal <= 50 ms; %zu rounds)\n",
      menu.median, menu.p90, menu.max, by_menu.size());
  std::printf(
      "  icon Activate to window shown:       median %6.2f ms, p90 %6.2f ms, max %6.2f ms   "
      "(%zu rounds)\n",
      icon.median, icon.p90, icon.max, by_icon.size());

  if (hide()) {
    std::this_thread::sleep_for(3s);
    const double before = process_cpu_seconds(program->pid());
    std::this_thread::sleep_for(10s);
    const double cpu = process_cpu_seconds(program->pid()) - before;
    std::printf(
        "  hidden window, sharing an idle screen: %5.2f %% of one core   (goal <= 3 %%; whole "
        "program, 10 s)\n",
        cpu * 10);
  }
  host.menu_event(5);
  const auto status = program->wait(15s);
  std::printf("  \"退出\" ended the program with status %d\n", status.value_or(-1));
  return 0;
}
