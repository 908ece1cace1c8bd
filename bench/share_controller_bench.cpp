// The desktop program's share controller with the real viewer web server and desktop service on
// a 1920x1080 Xvfb display: how long a start takes until the warm-up reports a picture (the
// window shows "ready" from then on; the warm-up gives up after 2.5 s), how long the user's stop
// blocks the window's main thread, idle and with a JPEG viewer pulling pictures, and what one
// status() costs while that viewer pulls (the window reads it every 500 ms on its main thread).
//   build/bench/share_controller_bench [runs=10]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "desktop_pattern.h"
#include "native/share_controller.h"
#include "platform/input.h"
#include "settings/user_settings.h"
#include "support/desktop_on_display.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "support/websocket_client.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvo::native::CaptureState;
using orvo::native::ShareController;
using orvo::native::ShareMakers;
using orvo::native::ShareOptions;
using orvo::testing::WebSocketClient;

constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;
constexpr const char* kPassword = "bench-share-pass";

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double max_of(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

ShareOptions local_options() {
  ShareOptions options;
  options.password = kPassword;
  options.port = 0;  // a free port each run, so runs never wait for an old socket
  options.allow_internet = false;
  return options;
}

// The system's makers, with the desktop service on the benchmark's own display and input that
// is only recorded, so that nothing moves the pointer.
ShareMakers makers_on(const std::string& display) {
  ShareMakers makers = ShareMakers::system();
  makers.service = [display](const orvo::desktop::DesktopServiceOptions& options) {
    return orvo::testing::desktop_service_on(
        display, options, std::make_shared<orvo::platform::input::RecordingInjector>());
  };
  makers.agent = [](const ShareOptions&, std::uint16_t) -> ShareMakers::AgentResult {
    return std::nullopt;
  };
  return makers;
}

std::uint16_t bound_port(ShareController& controller) {
  const auto url = controller.status().local_url;
  if (!url) return 0;
  return static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
}

// Polls status() as a busy window would, a little more often than its 500 ms, until the
// warm-up has an outcome; the time from `since`, or none when it failed or never came.
std::optional<double> wait_ready(ShareController& controller, Clock::time_point since) {
  const auto limit = since + 10s;
  while (Clock::now() < limit) {
    const CaptureState state = controller.status().capture;
    const auto at = Clock::now();
    if (std::holds_alternative<CaptureState::Ready>(state.value)) return ms_between(since, at);
    if (const auto* failed = std::get_if<CaptureState::Failed>(&state.value)) {
      std::fprintf(stderr, "warm-up failed: %s\n", failed->text.c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::fprintf(stderr, "warm-up gave no outcome within 10 s\n");
  return std::nullopt;
}

// One browser tab on the JPEG path: logs in, opens /ws and pulls pictures one after another
// on a thread of its own until the connection ends.
class JpegViewer {
 public:
  static std::unique_ptr<JpegViewer> open(std::uint16_t port) {
    const std::string token = orvo::testing::login_token(port, kPassword);
    if (token.empty()) {
      std::fprintf(stderr, "login failed\n");
      return nullptr;
    }
    auto client =
        WebSocketClient::open(port, {{"Origin", "http://127.0.0.1:" + std::to_string(port)},
                                     {"Cookie", orvo::testing::session_cookie(token)}});
    if (!client) {
      std::fprintf(stderr, "no WebSocket: %s\n", client.error().c_str());
      return nullptr;
    }
    try {
      (*client)->read_type("hello");
      (*client)->send_text(R"({"type":"stream","format":"jpeg"})");
      (*client)->read_type("stream");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "viewer setup: %s\n", e.what());
      return nullptr;
    }
    return std::unique_ptr<JpegViewer>(new JpegViewer(std::move(*client)));
  }

  ~JpegViewer() {
    if (thread_.joinable()) {
      client_->drop();
      thread_.join();
    }
  }

  long pictures() const { return pictures_.load(); }
  bool wait_for_pictures(long count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pictures() < count && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return pictures() >= count;
  }
  // Waits for the puller to notice that the host has gone.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  explicit JpegViewer(std::unique_ptr<WebSocketClient> client) : client_(std::move(client)) {
    thread_ = std::thread([this] { pull(); });
  }

  void pull() {
    while (client_->send_text(R"({"type":"frame"})")) {
      while (true) {
        auto message = client_->read(10s);
        if (!message) return;
        if (!message->text) {
          ++pictures_;
          break;
        }
        if (message->data.find(R"("type":"waiting")") != std::string::npos) {
          std::this_thread::sleep_for(5ms);
          break;
        }
        if (message->data.find(R"("type":"error")") != std::string::npos) return;
      }
    }
  }

  std::unique_ptr<WebSocketClient> client_;
  std::atomic<long> pictures_{0};
  std::thread thread_;
};

struct ViewerRun {
  double stop_ms = 0;
  double pictures_per_second = 0;
  std::vector<double> status_ms;
  std::vector<double> desktop_status_ms;
};

std::optional<ViewerRun> run_with_viewer(ShareController& controller) {
  if (!controller.start(local_options())) return std::nullopt;
  if (!wait_ready(controller, Clock::now())) return std::nullopt;
  const std::uint16_t port = bound_port(controller);
  auto viewer = JpegViewer::open(port);
  if (!viewer || !viewer->wait_for_pictures(5, 10s)) {
    std::fprintf(stderr, "the viewer received no pictures\n");
    return std::nullopt;
  }

  // Two seconds of status() while the viewer pulls, paced faster than the window's 500 ms so
  // that the tail has enough samples.
  ViewerRun run;
  const long pictures_before = viewer->pictures();
  const auto window_start = Clock::now();
  for (int i = 0; Clock::now() - window_start < 2s; ++i) {
    if (i % 2 == 0) {
      const auto before = Clock::now();
      const auto snapshot = controller.status();
      run.status_ms.push_back(ms_between(before, Clock::now()));
      if (!snapshot.viewer_connected) {
        std::fprintf(stderr, "the viewer is not reported as connected\n");
        return std::nullopt;
      }
    } else {
      // The desktop status request alone, at moments of its own (right after a status() it
      // would find the lock just freed): it waits for the service's lifecycle lock like every
      // viewer request, so this shows how much of status() is that wait.
      constexpr std::string_view request = R"({"type":"status"})";
      const auto before = Clock::now();
      controller.service()->handle_request(
          {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
      run.desktop_status_ms.push_back(ms_between(before, Clock::now()));
    }
    std::this_thread::sleep_for(5ms);
  }
  run.pictures_per_second = static_cast<double>(viewer->pictures() - pictures_before) /
                            (ms_between(window_start, Clock::now()) / 1000.0);

  const auto before_stop = Clock::now();
  controller.stop_by_user();
  run.stop_ms = ms_between(before_stop, Clock::now());
  viewer->join();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto display = orvo::testing::XvfbServer::start({.width = kWidth, .height = kHeight});
  if (!display) {
    std::fprintf(stderr, "no X server: %s\n", display.error().c_str());
    return 1;
  }
  // The settings write finds the user's key under LOCALAPPDATA: never the real user's.
  orvo::testing::TempDir home("orvo_share_bench");
  ::setenv("LOCALAPPDATA", home.path().c_str(), 1);
  ::unsetenv("QUILLET_DEV_NO_AUTH");
  const int painter = orvo::bench::animate_desktop_pattern(display->display(), kWidth, kHeight, 10);

  std::vector<double> ready_ms;
  std::vector<double> idle_stop_ms;
  std::vector<double> viewer_stop_ms;
  std::vector<double> status_ms;
  std::vector<double> desktop_status_ms;
  std::vector<double> pictures_per_second;
  bool ok = true;
  {
    ShareController controller(ShareOptions{}, std::nullopt, orvo::settings::settings_path(),
                               makers_on(display->display()));
    for (int i = 0; i < runs && ok; ++i) {
      const auto before = Clock::now();
      const auto started = controller.start(local_options());
      if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        ok = false;
        break;
      }
      const auto ready = wait_ready(controller, before);
      if (!ready) {
        ok = false;
        break;
      }
      ready_ms.push_back(*ready);
      const auto before_stop = Clock::now();
      controller.stop_by_user();
      idle_stop_ms.push_back(ms_between(before_stop, Clock::now()));
    }
    const int viewer_runs = std::max(1, runs / 2);
    for (int i = 0; i < viewer_runs && ok; ++i) {
      const auto run = run_with_viewer(controller);
      if (!run) {
        ok = false;
        break;
      }
      viewer_stop_ms.push_back(run->stop_ms);
      pictures_per_second.push_back(run->pictures_per_second);
      status_ms.insert(status_ms.end(), run->status_ms.begin(), run->status_ms.end());
      desktop_status_ms.insert(desktop_status_ms.end(), run->desktop_status_ms.begin(),
                               run->desktop_status_ms.end());
    }
  }
  if (painter > 0) {
    ::kill(painter, SIGKILL);
    ::waitpid(painter, nullptr, 0);
  }
  if (!ok) return 1;

  std::printf("share controller on a %ux%u Xvfb display (animated, 10 repaints/s), %d runs\n",
              kWidth, kHeight, runs);
  std::printf(
      "  start to capture ready:        median %7.1f ms, max %7.1f ms   (goal < 1000 ms; "
      "warm-up deadline 2500 ms)\n",
      percentile(ready_ms, 0.5), max_of(ready_ms));
  std::printf("  stop_by_user, idle:            median %7.1f ms, max %7.1f ms   (%zu runs)\n",
              percentile(idle_stop_ms, 0.5), max_of(idle_stop_ms), idle_stop_ms.size());
  std::printf(
      "  stop_by_user, 1 JPEG viewer:   median %7.1f ms, max %7.1f ms   (%zu runs, "
      "%.1f pictures/s pulled)\n",
      percentile(viewer_stop_ms, 0.5), max_of(viewer_stop_ms), viewer_stop_ms.size(),
      percentile(pictures_per_second, 0.5));
  std::printf(
      "  status() with 1 JPEG viewer:   p50 %7.3f ms, p95 %7.3f ms, max %7.3f ms   "
      "(goal p95 <= 5 ms; %zu calls)\n",
      percentile(status_ms, 0.5), percentile(status_ms, 0.95), max_of(status_ms), status_ms.size());
  std::printf(
      "    its desktop status request:  p50 %7.3f ms, p95 %7.3f ms, max %7.3f ms   "
      "(the service's lifecycle lock, shared with the viewer's picture requests)\n",
      percentile(desktop_status_ms, 0.5), percentile(desktop_status_ms, 0.95),
      max_of(desktop_status_ms));
  return 0;
}
