#include "bin/orvo-gui/encoder_probe.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "hevc_engine/output_queue.h"
#include "hevc_engine/video_records.h"
#include "platform/diagnostics.h"
#include "viewer_hub/video_packet.h"

namespace orvo::gui {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kProbeWidth = 1280;
constexpr std::uint32_t kProbeHeight = 720;
constexpr std::uint32_t kProbeFps = 30;
constexpr std::uint64_t kEnoughFragments = 12;
constexpr std::uint64_t kMinimumFragments = 2;
// The verdict falls once more than this many whole seconds have passed.
constexpr std::chrono::seconds::rep kWholeSecondsAllowed = 4;
constexpr auto kPollPause = 2ms;

}  // namespace

capture::SourceFrame probe_test_frame() {
  constexpr std::size_t kPixels = std::size_t{kProbeWidth} * kProbeHeight;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(kPixels * 4);
  std::uint8_t* pixel = bytes->data();
  for (std::size_t i = 0; i < kPixels; ++i, pixel += 4) {
    pixel[0] = static_cast<std::uint8_t>(i % 255);  // blue
    pixel[1] = 0x80;                                // green
    pixel[2] = 0xC0;                                // red
    pixel[3] = 0xFF;                                // alpha
  }
  return capture::BgraFrame{std::move(bytes), kProbeWidth, kProbeHeight};
}

std::expected<std::string, std::string> probe_encoder(const hevc_engine::EngineRuntime& runtime,
                                                      hevc_engine::EncoderPreference preference,
                                                      const ProbeTiming& timing) {
  auto frames = std::make_shared<hevc_engine::FrameProvider>(probe_test_frame);
  auto started = hevc_engine::start_hevc_engine(
      runtime, {kProbeWidth, kProbeHeight, kProbeFps, std::move(frames), preference,
                hevc_engine::EncoderStartReason::probe});
  if (!started) return std::unexpected(std::move(started.error()));
  // Leaving this function releases the handle, which stops the engine.
  hevc_engine::HevcEngineHandle engine = std::move(*started);

  // The engine's queue is read on the engine's clock, whatever times the verdict.
  const platform::Clock& verdict_clock = timing.clock ? *timing.clock : *runtime.clock;
  const platform::MonotonicInstant start = verdict_clock.monotonic_now();
  std::uint64_t fragments = 0;
  std::string codec;
  while (true) {
    const platform::MonotonicInstant now = runtime.clock->monotonic_now();
    const platform::MonotonicInstant verdict_now =
        timing.clock ? verdict_clock.monotonic_now() : now;
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                   platform::saturating_elapsed(start, verdict_now))
                                   .count();
    if (whole_seconds > kWholeSecondsAllowed) {
      if (fragments >= kMinimumFragments) break;
      return std::unexpected("硬件编码器没有输出连续 HEVC 图片");
    }
    auto next = hevc_engine::next_encoded_packet(engine, now);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next) {
      const auto packet = viewer_hub::parse_video_packet(**next);
      if (!packet) return std::unexpected(packet.error());
      codec = packet->header.codec;
      if (++fragments >= kEnoughFragments) break;
      if (timing.after_fragment) timing.after_fragment(fragments);
    }
    std::this_thread::sleep_for(kPollPause);
  }

  const std::string label = hevc_engine::hevc_engine_encoder_name(engine.shared()).value_or("");
  return label + "；" + std::to_string(fragments) + " 个 HEVC 分片；" + codec;
}

int run_encoder_probe(std::string_view value) {
  const auto preference = hevc_engine::parse_encoder_preference(value);
  if (!preference) {
    platform::write_diagnostic_line(preference.error());
    return 1;
  }
  // The runtime joins the stopped engine's thread when it goes, after the verdict is written,
  // so a caller reading the verdict does not wait for the encoder's drain.
  const hevc_engine::EngineRuntime runtime = hevc_engine::system_engine_runtime();
  const auto verdict = probe_encoder(runtime, *preference);
  if (!verdict) {
    platform::write_diagnostic_line(verdict.error());
    return 1;
  }
  platform::write_standard_output_line(*verdict);
  return 0;
}

}  // namespace orvo::gui
