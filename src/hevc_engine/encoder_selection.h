// Finding the hardware HEVC encoder: enumerate the system's hardware encoders (and those of each
// NVIDIA adapter), keep the HEVC ones the preference allows, rank them by vendor, and configure
// the first that accepts the host's settings as an asynchronous low-latency encoder. The host
// never falls back to a software encoder of its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hevc_engine/encoder_preference.h"
#include "hevc_engine/fragment_writer.h"
#include "platform/clock.h"
#include "platform/media_encoder.h"

namespace orvo::hevc_engine {

struct HardwareEncoderCandidate {
  std::string name;
  std::uint8_t vendor_rank = 2;  // 0 NVIDIA, 1 Intel, 2 other
  std::shared_ptr<platform::media::Activate> activate;
};

// Appends the enumerated encoders that pass the preference's vendor filter and name an HEVC
// codec, in enumeration order; the others are released.
void list_hevc_candidates(std::vector<std::shared_ptr<platform::media::Activate>> activates,
                          EncoderPreference preference,
                          std::vector<HardwareEncoderCandidate>& candidates);

// The candidates in the order they are tried: per-adapter NVIDIA encoders, the other NVIDIA
// ones, Intel, then others. The error is the enumeration's.
std::expected<std::vector<HardwareEncoderCandidate>, std::string> hevc_candidate_list(
    platform::media::EncoderSystem& system, EncoderPreference preference);

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
};

// A configured asynchronous hardware encoder with the fragment writer of its stream. Owned by
// one thread; dropping it releases the transform.
struct HardwareHevcEncoder {
  HardwareHevcEncoder(EncoderSettings settings, platform::MonotonicInstant created_at);

  std::string name;
  std::shared_ptr<platform::media::Transform> transform;
  std::shared_ptr<platform::media::MediaType> output_type;
  std::shared_ptr<platform::media::EventGenerator> events;
  std::shared_ptr<platform::media::CodecApi> codec_api;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
  std::uint32_t bitrate;
  std::uint32_t output_buffer_size = 4096;
  bool provides_samples = false;
  FragmentWriter writer;
};

// The queue's packet limit for a frame rate: a quarter of a second, at least 4 packets.
std::uint64_t packet_limit_for(std::uint32_t fps);
inline constexpr std::uint64_t kQueueByteLimit = 8'388'608;

// Arms the counters for the reset every encoder instance starts with.
void arm_encoder_start_reset(ResetCounters& counters, platform::MonotonicInstant now,
                             std::uint32_t fps);

// Tries the candidates in order. On success one line naming the encoder goes to standard error.
std::expected<std::unique_ptr<HardwareHevcEncoder>, std::string> create_hardware_hevc_encoder(
    platform::media::EncoderSystem& system, const EncoderSettings& settings,
    EncoderPreference preference, const platform::Clock& clock);

// A media-platform failure: the system's message and the code, "message (0x80004005)", or the
// code alone when the system has no message for it.
std::string media_error_text(platform::ErrorCode code);

// The once-per-preference self-test: can a hardware encoder be created at all? The first caller
// of a preference runs the probe on a thread of its own (its thread set-up never touches the
// caller's); concurrent callers wait for that result, and it stays for the object's life.
class HardwareProbe {
 public:
  explicit HardwareProbe(std::shared_ptr<platform::media::EncoderSystem> system,
                         std::shared_ptr<const platform::Clock> clock);

  // The encoder's display name, or the failure text.
  std::expected<std::string, std::string> probe(EncoderPreference preference);

 private:
  struct Slot {
    std::once_flag once;
    std::expected<std::string, std::string> result = std::unexpected(std::string());
  };

  std::expected<std::string, std::string> run_probe(EncoderPreference preference);

  std::shared_ptr<platform::media::EncoderSystem> system_;
  std::shared_ptr<const platform::Clock> clock_;
  std::array<Slot, 3> slots_;
};

// The process's probe over the system's encoder platform.
std::shared_ptr<HardwareProbe> system_hardware_probe();
std::expected<std::string, std::string> probe_hardware_encoder(EncoderPreference preference);

}  // namespace orvo::hevc_engine
