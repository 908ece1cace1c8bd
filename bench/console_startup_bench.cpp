// How fast the console host comes up: from the start of the process to its banner, and to the
// first JPEG picture delivered to a viewer, each the median of N runs on an Xvfb display.
//   build/bench/console_startup_bench [runs=10]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "spread.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "support/websocket_client.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvo::testing::ChildProcess;
using orvo::testing::WebSocketClient;

constexpr const char* kPassword = "startup-pass";

struct Run {
  double banner_ms = 0;
  double first_picture_ms = 0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<Run> measure(const std::string& program, const std::string& display) {
  const auto start = Clock::now();
  auto host = ChildProcess::start({program, "--port", "0", "--password", kPassword},
                                  {{"DISPLAY", display}});
  if (!host) return std::nullopt;
  std::uint16_t port = 0;
  for (int line = 0; line < 6; ++line) {
    const auto text = host->read_line(20s);
    if (!text) return std::nullopt;
    if (text->starts_with("Browser: http://127.0.0.1:")) port = std::stoi(text->substr(26));
  }
  Run run;
  run.banner_ms = ms_since(start);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto viewer = WebSocketClient::open(
      port,
      {{"Origin", origin},
       {"Cookie", orvo::testing::session_cookie(orvo::testing::login_token(port, kPassword))}});
  if (!viewer) return std::nullopt;
  (*viewer)->send_text(R"({"type":"stream","format":"jpeg"})");
  (*viewer)->send_text(R"({"type":"frame"})");
  while (true) {
    auto message = (*viewer)->read(10s);
    if (!message) return std::nullopt;
    if (!message->text) break;
    if (message->data.find("\"waiting\"") != std::string::npos)
      (*viewer)->send_text(R"({"type":"frame"})");
  }
  run.first_picture_ms = ms_since(start);
  host->send_signal(SIGINT);
  host->wait(10s);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto display = orvo::testing::XvfbServer::start({.width = 1920, .height = 1080});
  if (!display) {
    std::fprintf(stderr, "no X server: %s\n", display.error().c_str());
    return 1;
  }
  std::vector<double> banners;
  std::vector<double> pictures;
  for (int i = 0; i < runs; ++i) {
    const auto run = measure(ORVO_QUILLET_WINDOWS_PATH, display->display());
    if (!run) {
      std::fprintf(stderr, "run %d failed\n", i + 1);
      return 1;
    }
    banners.push_back(run->banner_ms);
    pictures.push_back(run->first_picture_ms);
  }
  const orvo::bench::Spread banner = orvo::bench::spread(banners);
  const orvo::bench::Spread picture = orvo::bench::spread(pictures);
  std::printf("console host, %d runs on a 1920x1080 Xvfb display\n", runs);
  std::printf("  start to banner:             median %.1f ms (min %.1f, max %.1f)\n", banner.median,
              banner.min, banner.max);
  std::printf("  start to first JPEG received: median %.1f ms (min %.1f, max %.1f)\n",
              picture.median, picture.min, picture.max);
  return 0;
}
