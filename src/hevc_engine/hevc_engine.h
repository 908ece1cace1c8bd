// An HEVC engine instance: one thread ("mf-hevc-encoder") that creates its own hardware
// encoder, feeds it frames from a frame source at the frame rate (skipping slots that passed
// without a frame rather than encoding late), keeps at most two samples inside the encoder,
// and turns each access unit into a video packet for the output queue. The owner holds a
// handle; dropping it stops the instance after a short drain.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/frame_source.h"
#include "hevc_engine/encoder_preference.h"
#include "hevc_engine/engine_state.h"
#include "hevc_engine/video_records.h"
#include "platform/clock.h"
#include "platform/media_encoder.h"

namespace orvo::hevc_engine {

// Where an engine asks for frames: BGRA or NV12 of the encoder's size, or none yet.
using FrameProvider = std::function<capture::SourceFrame()>;

// What instances run on. Shared by the desktop service and every instance it starts.
struct EngineRuntime {
  std::shared_ptr<platform::media::EncoderSystem> encoders;
  std::shared_ptr<const platform::Clock> clock;
  std::shared_ptr<EncoderThreads> threads;
};

EngineRuntime system_engine_runtime();

struct EngineRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::shared_ptr<FrameProvider> frames;
  EncoderPreference preference = EncoderPreference::automatic;
  EncoderStartReason reason = EncoderStartReason::unspecified;
};

// Checks the size (2..8192, even) and rate (1..60) and starts the instance's thread.
std::expected<HevcEngineHandle, std::string> start_hevc_engine(const EngineRuntime& runtime,
                                                               EngineRequest request);

// The encoder bit rate: QUILLET_HEVC_BITRATE_PERCENT of 2,000,000 bit/s (25..100 %), at least
// 800,000; 2,000,000 when unset or unreadable.
std::uint32_t hevc_bitrate();
std::uint32_t hevc_bitrate_from(const char* percent_text);

}  // namespace orvo::hevc_engine
