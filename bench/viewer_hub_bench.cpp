// Viewers pulling one HEVC stream and JPEG pictures through the hub from a real desktop service
// (Xvfb screen, x265-backed encoder): CPU per delivered packet and picture with 1 viewer and with
// 16. The replay ring and the 40 ms picture cache should make 16 viewers cost far less than 16
// times one.
//
//   viewer_hub_bench [seconds per run, default 6]

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "desktop/desktop_service.h"
#include "desktop_pattern.h"
#include "json/json_writer.h"
#include "platform/input.h"
#include "platform/media_encoder_standin.h"
#include "platform/x11_capture.h"
#include "support/xvfb.h"
#include "viewer_hub/viewer_hub.h"

namespace {

namespace hub = orvo::viewer_hub;
using Clock = std::chrono::steady_clock;

std::shared_ptr<orvo::desktop::DesktopService> make_service(const std::string& display) {
  auto encoders = orvo::platform::media::make_standin_encoder_system(
      orvo::platform::media::catalogues::nvidia());
  orvo::capture::CaptureEnvironment capture{
      orvo::platform::capture::make_x11_capture_library({.display = display}),
      orvo::platform::system_apartment_runtime(),
      orvo::platform::system_clock(),
      {encoders, orvo::platform::system_clock(),
       std::make_shared<orvo::hevc_engine::EncoderThreads>()}};
  return orvo::desktop::DesktopService::create(
      {.jpeg_width = 1280, .jpeg_quality = 75, .fps = 30},
      {capture, std::make_shared<orvo::platform::input::RecordingInjector>(),
       std::make_shared<orvo::hevc_engine::HardwareProbe>(encoders, orvo::platform::system_clock()),
       false});
}

hub::HubReply send(hub::ViewerHub& h, const std::shared_ptr<hub::ViewerLease>& lease,
                   std::string_view text) {
  return h.handle_hub_request(
      lease, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

struct Run {
  double packets = 0;
  double pictures = 0;
  double cpu_seconds = 0;
};

// `viewers` viewers, half watching HEVC and half JPEG (one viewer: HEVC and JPEG alternately),
// each pulling at 30 requests a second like a browser does.
Run run(const std::string& display, int viewers, double seconds) {
  orvo::sync::BlockingPool pool(2, "hub-cleanup");
  auto h = hub::ViewerHub::create(make_service(display), pool.executor(),
                                  orvo::platform::system_clock());
  std::vector<std::shared_ptr<hub::ViewerLease>> leases;
  for (int i = 0; i < viewers; ++i)
    leases.push_back(*h->register_viewer());
  send(*h, leases[0], R"({"type":"begin"})");
  for (int i = 0; i < viewers; i += 2)
    send(*h, leases[static_cast<std::size_t>(i)], R"({"type":"stream","format":"hevc-fmp4"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the encoder warms up

  std::atomic<long> packets{0}, pictures{0};
  const double cpu_start = orvo::bench::self_cpu_seconds();
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  {
    std::vector<std::jthread> threads;
    for (int v = 0; v < viewers; ++v) {
      threads.emplace_back([&, v] {
        const auto& lease = leases[static_cast<std::size_t>(v)];
        auto next = Clock::now();
        for (int i = 0; Clock::now() < end; ++i) {
          const bool hevc = viewers == 1 ? i % 2 == 0 : v % 2 == 0;
          auto reply = send(*h, lease, hevc ? R"({"type":"video_packet"})" : R"({"type":"frame"})");
          if (reply && !reply->empty()) ++(hevc ? packets : pictures);
          next += std::chrono::milliseconds(33);
          std::this_thread::sleep_until(next);
        }
      });
    }
  }
  Run result;
  result.cpu_seconds = orvo::bench::self_cpu_seconds() - cpu_start;
  result.packets = static_cast<double>(packets.load());
  result.pictures = static_cast<double>(pictures.load());
  leases.clear();
  pool.drain();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 6.0;
  auto server = orvo::testing::XvfbServer::start({.width = 1280, .height = 720});
  if (!server) return 1;
  const int painter = orvo::bench::animate_desktop_pattern(server->display(), 1280, 720, 30);
  std::printf("1280x720 animated screen, 30 requests/s per viewer, %.0f s per run\n", seconds);
  double per_delivery_one = 0;
  for (const int viewers : {1, 16}) {
    const Run r = run(server->display(), viewers, seconds);
    const double deliveries = r.packets + r.pictures;
    const double per_delivery = 1000.0 * r.cpu_seconds / deliveries;
    if (viewers == 1) per_delivery_one = per_delivery;
    std::printf(
        "%2d viewer(s): %6.0f packets %6.0f pictures, %.2f CPU-s, %.3f CPU-ms per delivery\n",
        viewers, r.packets, r.pictures, r.cpu_seconds, per_delivery);
  }
  std::printf(
      "(per-delivery cost with 16 viewers relative to 1 viewer is the ratio to look at; "
      "1 viewer: %.3f ms)\n",
      per_delivery_one);
  kill(painter, SIGKILL);
  return 0;
}
