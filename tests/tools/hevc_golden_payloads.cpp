// Writes the fMP4 payloads that a browser receives for a short synthetic picture sequence, made
// by the host's own engine: the x265-backed stand-in encoder, the BGRA to NV12 conversion, the
// fragment writer and the packet validator of the viewer hub. The browser-side demuxer is then
// tested against exactly these bytes.
//
//   hevc_golden_payloads <output folder>
//
// For each frame rate the folder gets fps-<n>/ with one numbered file per packet (the binary
// WebSocket message: init segment and fragment on a reset, the fragment alone otherwise) and
// index.json with each packet's header as the "video" message carries it, plus its generation.
//
// The engine runs on a manual clock that moves one frame slot at a time, and only after the
// encoder has taken and encoded the previous frame, so the 1 fps stream takes no longer than
// the 30 fps one and no slot is ever skipped.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hevc_engine/hevc_engine.h"
#include "hevc_engine/output_queue.h"
#include "platform/clock.h"
#include "platform/media_encoder_standin.h"
#include "viewer_hub/video_packet.h"

namespace {

namespace fs = std::filesystem;
namespace hevc = orvo::hevc_engine;
namespace media = orvo::platform::media;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;
constexpr std::size_t kPackets = 36;
constexpr std::uint32_t kFrameRates[] = {1, 2, 30};
constexpr auto kProgressLimit = 20s;

// A diagonal gradient that scrolls and a bright square that crosses the picture, so that every
// picture differs from the one before and motion prediction has something to find.
std::vector<std::uint8_t> picture(std::uint32_t frame) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * kHeight * 4);
  const std::uint32_t square_x = (frame * 9) % (kWidth - 40);
  const std::uint32_t square_y = (frame * 5) % (kHeight - 40);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* px = &bgra[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      const bool in_square =
          x >= square_x && x < square_x + 40 && y >= square_y && y < square_y + 40;
      px[0] = in_square ? 240 : static_cast<std::uint8_t>(x + frame * 4);
      px[1] = in_square ? 240 : static_cast<std::uint8_t>(y * 2 + frame * 3);
      px[2] = in_square ? 240 : static_cast<std::uint8_t>((x + y) / 2 + frame * 6);
      px[3] = 255;
    }
  }
  return bgra;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kProgressLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::chrono::nanoseconds slot_start(std::uint64_t index, std::uint32_t fps) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(index * 1'000'000'000ULL / fps));
}

class PacedStream {
 public:
  explicit PacedStream(std::uint32_t fps)
      : fps_(fps),
        system_(media::make_standin_encoder_system(media::catalogues::nvidia())),
        clock_(std::make_shared<orvo::platform::ManualClock>()),
        runtime_{system_, clock_, std::make_shared<hevc::EncoderThreads>()} {}

  ~PacedStream() {
    handle_.reset();
    // The engine's drain is timed by the manual clock too.
    while (runtime_.threads->running() > 0) {
      clock_->advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
  }

  // The first `count` packets of a new engine instance, in the order the owner pops them.
  std::vector<std::vector<std::uint8_t>> run(std::size_t count) {
    auto frames = std::make_shared<hevc::FrameProvider>([this]() -> orvo::capture::SourceFrame {
      return orvo::capture::BgraFrame{
          std::make_shared<const std::vector<std::uint8_t>>(picture(handed_out_++)), kWidth,
          kHeight};
    });
    auto handle = hevc::start_hevc_engine(
        runtime_, {kWidth, kHeight, fps_, frames, hevc::EncoderPreference::automatic,
                   hevc::EncoderStartReason::stream_begin});
    if (!handle) throw std::runtime_error(handle.error());
    handle_.emplace(std::move(*handle));

    std::vector<std::vector<std::uint8_t>> packets;
    // A fragment is written when the next access unit is known, so each frame fed after the
    // first completes one packet.
    for (std::uint64_t frame = 0; packets.size() < count; ++frame) {
      if (frame > 0) clock_->advance(slot_start(frame, fps_) - slot_start(frame - 1, fps_));
      progress([&](const media::StandinStats& s) { return s.inputs_accepted > frame; });
      progress([](const media::StandinStats& s) { return s.samples_encoded == s.inputs_accepted; });
      const std::uint32_t idle = system_->stats().idle_polls;
      progress([&](const media::StandinStats& s) { return s.idle_polls >= idle + 2; });
      while (packets.size() < count) {
        auto packet = hevc::next_encoded_packet(*handle_, clock_->monotonic_now());
        if (!packet) throw std::runtime_error(packet.error());
        if (!*packet) break;
        packets.push_back(std::move(**packet));
      }
    }
    if (auto state = handle_->shared().lock(); state && (*state)->capture_skipped_slots != 0) {
      throw std::runtime_error("frame slots were skipped");
    }
    return packets;
  }

 private:
  void progress(const std::function<bool(const media::StandinStats&)>& done) {
    const bool reached = wait_until([&] {
      if (auto state = handle_->shared().lock(); !state || (*state)->fatal_error) return true;
      return done(system_->stats());
    });
    if (auto state = handle_->shared().lock(); state && (*state)->fatal_error) {
      throw std::runtime_error(*(*state)->fatal_error);
    }
    if (!reached) throw std::runtime_error("the engine made no progress within 20 s");
  }

  std::uint32_t fps_;
  std::shared_ptr<media::StandinEncoderSystem> system_;
  std::shared_ptr<orvo::platform::ManualClock> clock_;
  hevc::EngineRuntime runtime_;
  std::uint32_t handed_out_ = 0;
  std::optional<hevc::HevcEngineHandle> handle_;
};

nlohmann::json write_stream(const fs::path& folder, std::uint32_t fps) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  PacedStream stream(fps);
  const auto packets = stream.run(kPackets);

  nlohmann::json list = nlohmann::json::array();
  std::uint32_t generation = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto parsed = orvo::viewer_hub::parse_video_packet(packets[i]);
    if (!parsed) throw std::runtime_error("packet " + std::to_string(i) + ": " + parsed.error());
    const std::uint32_t header_bytes = (std::uint32_t{packets[i][0]} << 24) |
                                       (std::uint32_t{packets[i][1]} << 16) |
                                       (std::uint32_t{packets[i][2]} << 8) | packets[i][3];
    nlohmann::json header =
        nlohmann::json::parse(packets[i].begin() + 4, packets[i].begin() + 4 + header_bytes);
    if (parsed->header.reset) ++generation;
    char name[32];
    std::snprintf(name, sizeof name, "%03zu.fmp4", i);
    write_file(folder / name, parsed->fmp4);
    header["generation"] = generation;
    header["file"] = name;
    header["bytes"] = parsed->fmp4.size();
    list.push_back(std::move(header));
  }
  return {{"fps", fps}, {"width", kWidth}, {"height", kHeight}, {"packets", std::move(list)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  try {
    const fs::path out = argv[1];
    nlohmann::json streams = nlohmann::json::array();
    for (const std::uint32_t fps : kFrameRates) {
      const std::string folder = "fps-" + std::to_string(fps);
      nlohmann::json index = write_stream(out / folder, fps);
      std::ofstream(out / folder / "index.json") << index.dump(2) << '\n';
      streams.push_back(folder);
    }
    std::ofstream(out / "index.json") << nlohmann::json{{"streams", streams}}.dump(2) << '\n';
  } catch (const std::exception& error) {
    std::fprintf(stderr, "hevc_golden_payloads: %s\n", error.what());
    return 1;
  }
  return 0;
}
