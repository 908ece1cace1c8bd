// The console host through a lost display: N JPEG and N HEVC viewers pull from a host on an Xvfb
// screen of its own (reconnecting a second after a session ends, as the page does); the X server
// is killed, and after a gap a new one starts on the same display number with another
// background. Per run it prints how long after the new server's start each viewer got its first
// picture of the new screen (JPEG) and its first reset packet of the new screen (HEVC, decoded by
// ffmpeg), how many pictures and packets arrived during the gap, and how sessions ended.
//   build/bench/display_restart_bench [viewers per format=8] [gap seconds=8.5] [runs=3]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/programs.h"
#include "support/pulling_viewer.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using orvo::testing::ChildProcess;
using orvo::testing::PullingViewer;
using orvo::testing::SteadyTime;
using orvo::testing::ViewerEvent;
using orvo::testing::XvfbServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "display-restart-pass";
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// Far from the cursor in the middle of the screen.
constexpr std::uint32_t kSampleX = 200;
constexpr std::uint32_t kSampleY = 200;
// The old screen is painted blue; the new server starts with a white root (-wr).
constexpr const char* kOldColour = "#3060c0";

bool is_white(const std::array<int, 3>& rgb) {
  return rgb[0] > 230 && rgb[1] > 230 && rgb[2] > 230;
}
bool is_old_blue(const std::array<int, 3>& rgb) {
  return std::abs(rgb[0] - 0x30) < 24 && std::abs(rgb[1] - 0x60) < 24 &&
         std::abs(rgb[2] - 0xc0) < 24;
}

double ms_between(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Host {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t port = 0;
};

std::optional<Host> start_host(const std::string& display) {
  Host host;
  host.process = ChildProcess::start(
      {ORVO_QUILLET_WINDOWS_PATH, "--port", "0", "--password", kPassword, "--fps", "30"},
      {{"DISPLAY", display}, {"QUILLET_JPEG_WIDTH", "1920"}});
  if (!host.process) return std::nullopt;
  for (int line = 0; line < 6; ++line) {
    const auto text = host.process->read_line(30s);
    if (!text) return std::nullopt;
    if (text->starts_with("Browser: http://127.0.0.1:")) host.port = std::stoi(text->substr(26));
  }
  if (host.port == 0) return std::nullopt;
  return host;
}

template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct RunFigures {
  std::vector<double> jpeg_ms;         // per JPEG viewer: new server start to first white picture
  std::vector<double> hevc_ms;         // per HEVC viewer: new server start to first reset of white
  std::vector<double> first_start_ms;  // per HEVC viewer: its first stream request to a packet
  int jpeg_missing = 0;
  int hevc_missing = 0;
  int pictures_in_gap = 0;
  int packets_in_gap = 0;
  int stale_after = 0;  // old-screen pictures or generations after the new server came up
  int hevc_stayed = 0;  // HEVC viewers that got the new generation on a connection from before
  std::map<std::string, int> endings;
};

void tally_endings(const std::vector<ViewerEvent>& events, SteadyTime from, RunFigures& figures) {
  for (const ViewerEvent& event : events) {
    if (event.kind == ViewerEvent::Kind::ended && event.at >= from)
      ++figures.endings[event.text.empty() ? "(closed)" : event.text.substr(0, 90)];
  }
}

std::optional<RunFigures> run_once(int viewers, std::chrono::milliseconds gap,
                                   const std::string& work) {
  auto server = XvfbServer::start_on_own_number({.width = kWidth, .height = kHeight});
  if (!server) {
    std::fprintf(stderr, "no X server: %s\n", server.error().c_str());
    return std::nullopt;
  }
  orvo::testing::run_command({"xsetroot", "-solid", kOldColour}, server->display());
  auto host = start_host(server->display());
  if (!host) {
    std::fprintf(stderr, "the host did not start\n");
    return std::nullopt;
  }
  const std::string token = orvo::testing::login_token(host->port, kPassword);
  std::vector<std::unique_ptr<PullingViewer>> jpeg, hevc;
  for (int i = 0; i < viewers; ++i) {
    for (auto* group : {&jpeg, &hevc}) {
      group->push_back(std::make_unique<PullingViewer>(
          PullingViewer::Options{.port = host->port,
                                 .session_token = token,
                                 .format = group == &jpeg ? "jpeg" : "hevc-fmp4",
                                 .sample_x = kSampleX,
                                 .sample_y = kSampleY}));
    }
  }
  const auto delivering = [](const std::vector<std::unique_ptr<PullingViewer>>& group,
                             ViewerEvent::Kind kind) {
    return std::ranges::all_of(group, [kind](const auto& viewer) {
      return std::ranges::any_of(viewer->events(),
                                 [kind](const ViewerEvent& e) { return e.kind == kind; });
    });
  };
  if (!wait_for(
          [&] {
            return delivering(jpeg, ViewerEvent::Kind::picture) &&
                   delivering(hevc, ViewerEvent::Kind::video);
          },
          60s)) {
    std::fprintf(stderr, "the viewers did not all get media before the restart\n");
    return std::nullopt;
  }
  std::this_thread::sleep_for(2s);
  RunFigures figures;
  // For comparison: a viewer's wait for its first packet when the stream starts normally.
  for (const auto& viewer : hevc) {
    std::optional<SteadyTime> connected;
    for (const ViewerEvent& event : viewer->events()) {
      if (event.kind == ViewerEvent::Kind::connected && !connected) connected = event.at;
      if (event.kind == ViewerEvent::Kind::video && connected) {
        figures.first_start_ms.push_back(ms_between(*connected, event.at));
        break;
      }
    }
  }

  const int number = server->number();
  const SteadyTime killed = Clock::now();
  server->kill();
  std::this_thread::sleep_for(gap);
  const SteadyTime started = Clock::now();
  auto replacement = XvfbServer::start(
      {.width = kWidth, .height = kHeight, .display_number = number, .extra_arguments = {"-wr"}});
  if (!replacement) {
    std::fprintf(stderr, "the new X server did not start: %s\n", replacement.error().c_str());
    return std::nullopt;
  }
  const auto white_reset_after = [&](const PullingViewer& viewer) -> std::optional<SteadyTime> {
    for (const auto& generation : viewer.generations()) {
      if (generation.reset_at < started || generation.packets == 0) continue;
      const auto colours =
          orvo::testing::decoded_colours(generation, work, kWidth, kHeight, kSampleX, kSampleY);
      if (!colours.empty() && is_white(colours.front())) return generation.reset_at;
    }
    return std::nullopt;
  };
  wait_for(
      [&] {
        return std::ranges::all_of(jpeg,
                                   [&](const auto& viewer) {
                                     return std::ranges::any_of(
                                         viewer->events(), [&](const ViewerEvent& e) {
                                           return e.at >= started && is_white(e.colour);
                                         });
                                   }) &&
               std::ranges::all_of(hevc, [&](const auto& viewer) {
                 return std::ranges::any_of(viewer->events(), [&](const ViewerEvent& e) {
                   return e.at >= started && e.kind == ViewerEvent::Kind::video && e.reset;
                 });
               });
      },
      40s);
  std::this_thread::sleep_for(1s);
  for (auto* group : {&jpeg, &hevc})
    for (auto& viewer : *group)
      viewer->request_stop();
  for (auto* group : {&jpeg, &hevc})
    for (auto& viewer : *group)
      viewer->join();

  // Pictures already on their way when the server died are not the gap's.
  const SteadyTime gap_from = killed + 500ms;
  for (const auto& viewer : jpeg) {
    const auto events = viewer->events();
    std::optional<SteadyTime> first_white;
    for (const ViewerEvent& event : events) {
      if (event.kind != ViewerEvent::Kind::picture) continue;
      if (event.at >= gap_from && event.at < started) ++figures.pictures_in_gap;
      if (event.at < started) continue;
      if (is_white(event.colour) && !first_white) first_white = event.at;
      if (is_old_blue(event.colour)) ++figures.stale_after;
    }
    if (first_white) {
      figures.jpeg_ms.push_back(ms_between(started, *first_white));
    } else {
      ++figures.jpeg_missing;
    }
    tally_endings(events, killed, figures);
  }
  for (const auto& viewer : hevc) {
    const auto events = viewer->events();
    int connection_before = -1;
    for (const ViewerEvent& event : events) {
      if (event.kind != ViewerEvent::Kind::video) continue;
      if (event.at < killed) connection_before = event.connection;
      if (event.at >= gap_from && event.at < started) ++figures.packets_in_gap;
    }
    if (const auto reset_at = white_reset_after(*viewer)) {
      figures.hevc_ms.push_back(ms_between(started, *reset_at));
    } else {
      ++figures.hevc_missing;
    }
    for (const auto& generation : viewer->generations()) {
      if (generation.reset_at < started) continue;
      if (generation.connection == connection_before) ++figures.hevc_stayed;
      const auto colours =
          orvo::testing::decoded_colours(generation, work, kWidth, kHeight, kSampleX, kSampleY);
      if (!colours.empty() && is_old_blue(colours.front())) ++figures.stale_after;
      if (generation.connection == connection_before) break;
    }
    tally_endings(events, killed, figures);
  }
  host->process->send_signal(SIGINT);
  host->process->wait(15s);
  return figures;
}

void print_spread(const char* what, const std::vector<double>& values, int missing) {
  if (values.empty()) {
    std::printf("  %-34s none of the viewers (%d missing)\n", what, missing);
    return;
  }
  std::vector<double> sorted = values;
  std::ranges::sort(sorted);
  std::printf("  %-34s min %7.0f  median %7.0f  max %7.0f ms  (%zu viewers, %d missing)\n", what,
              sorted.front(), sorted[sorted.size() / 2], sorted.back(), sorted.size(), missing);
}

}  // namespace

int main(int argc, char** argv) {
  const int viewers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const double gap_seconds = argc > 2 ? std::atof(argv[2]) : 8.5;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const auto gap = std::chrono::milliseconds(static_cast<long>(gap_seconds * 1000));
  orvo::testing::TempDir work("display_restart_bench");
  std::printf("display restart: %d JPEG + %d HEVC viewers, %ux%u, gap %.1f s, %d runs\n", viewers,
              viewers, kWidth, kHeight, gap_seconds, runs);
  int failures = 0;
  for (int run = 1; run <= runs; ++run) {
    const auto figures = run_once(viewers, gap, work.path().string());
    if (!figures) {
      ++failures;
      continue;
    }
    std::printf("run %d\n", run);
    print_spread("first white JPEG picture after", figures->jpeg_ms, figures->jpeg_missing);
    print_spread("first white HEVC reset after", figures->hevc_ms, figures->hevc_missing);
    print_spread("(first HEVC packet of a fresh stream", figures->first_start_ms, 0);
    std::printf("  pictures in the gap %d, HEVC packets in the gap %d, old screen after %d\n",
                figures->pictures_in_gap, figures->packets_in_gap, figures->stale_after);
    std::printf("  HEVC viewers whose connection from before got the new generation: %d of %d\n",
                figures->hevc_stayed, viewers);
    for (const auto& [text, count] : figures->endings)
      std::printf("  sessions ended x%d: %s\n", count, text.c_str());
  }
  return failures == 0 ? 0 : 1;
}
