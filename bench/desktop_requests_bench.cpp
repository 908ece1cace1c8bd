// Desktop request round trips through DesktopService::handle_request on a 1920x1080 Xvfb
// screen: "frame" (a JPEG of the whole screen at width 1920) and "video_packet" (one pop of the
// HEVC queue, delivered packets and empty answers alike), plus "status".
#include <benchmark/benchmark.h>

#include <memory>

#include "desktop/desktop_service.h"
#include "desktop_pattern.h"
#include "platform/input.h"
#include "platform/media_encoder_standin.h"
#include "platform/x11_capture.h"
#include "support/xvfb.h"

namespace {

namespace desktop = orvo::desktop;

struct Host {
  orvo::testing::XvfbServer server;
  std::shared_ptr<desktop::DesktopService> service;
};

Host& host() {
  static Host* instance = [] {
    auto server = orvo::testing::XvfbServer::start({.width = 1920, .height = 1080});
    if (!server) return static_cast<Host*>(nullptr);
    orvo::bench::paint_desktop_pattern(server->display(), 1920, 1080);
    auto encoders = orvo::platform::media::make_standin_encoder_system(
        orvo::platform::media::catalogues::nvidia());
    orvo::capture::CaptureEnvironment capture{
        orvo::platform::capture::make_x11_capture_library({.display = server->display()}),
        orvo::platform::system_apartment_runtime(),
        orvo::platform::system_clock(),
        {encoders, orvo::platform::system_clock(),
         std::make_shared<orvo::hevc_engine::EncoderThreads>()}};
    auto service = desktop::DesktopService::create(
        {.jpeg_width = 1920, .jpeg_quality = 75, .fps = 30},
        {capture, std::make_shared<orvo::platform::input::RecordingInjector>(),
         std::make_shared<orvo::hevc_engine::HardwareProbe>(encoders,
                                                            orvo::platform::system_clock()),
         false});
    return new Host{std::move(*server), std::move(service)};
  }();
  return *instance;
}

std::expected<desktop::Bytes, std::string> request(std::string_view text) {
  return host().service->handle_request(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void start_stream(std::string_view request_text, const char* pull) {
  request(request_text);
  for (int i = 0; i < 1000; ++i) {
    auto reply = request(pull);
    if (reply && !reply->empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BM_FrameRequest(benchmark::State& state) {
  start_stream(R"({"type":"stream","format":"jpeg"})", R"({"type":"frame"})");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = request(R"({"type":"frame"})");
    if (reply) bytes += reply->size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes/picture"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_VideoPacketRequest(benchmark::State& state) {
  start_stream(R"({"type":"stream","format":"hevc-fmp4"})", R"({"type":"video_packet"})");
  std::size_t packets = 0;
  for (auto _ : state) {
    auto reply = request(R"({"type":"video_packet"})");
    if (reply && !reply->empty()) ++packets;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VideoPacketRequest)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

void BM_StatusRequest(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(request(R"({"type":"status"})"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
