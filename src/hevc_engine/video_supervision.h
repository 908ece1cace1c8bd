// The desktop service's side of encoding: the "video_packet" pop with its restarts of failed
// instances, the encoder size for a stream, the current media time and the "mediaTimings"
// status object.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_control.h"
#include "capture/frame_size.h"
#include "hevc_engine/video_records.h"

namespace orvo::hevc_engine {

inline constexpr std::chrono::seconds kRestartThrottle{5};

// The restart reason a failure text calls for.
EncoderStartReason classify_encoder_error(std::string_view text);

// The size the encoder must have to take the frames the frame source will hand out: the NV12
// size while the GPU path is current, else the newest frame's size fitted to the JPEG width
// (the monitor size recorded at capture start when no frame is stored yet). The caller holds
// the capture lock.
capture::FrameSize encoder_size_for(const capture::CaptureControl& control);

// Starts an instance for the current stream over `frames` and makes it the stream's engine,
// stopping the one it replaces; the instance encodes frames of the capture session running now.
// On failure the engine is left as it was. The caller holds the capture lock.
std::expected<void, std::string> start_stream_engine(capture::CaptureControl& control,
                                                     std::shared_ptr<FrameProvider> frames,
                                                     EncoderStartReason reason);

// One video packet for a viewer, or empty bytes when none is ready. An instance that failed is
// restarted at most once every 5 seconds; the failure reaches viewers as the media error. A
// stream belongs to the capture session whose frames it encodes: while no session runs nothing
// is handed out, and once another session runs the instance is replaced (under the same
// throttle), so that viewers get a new stream of the new session's frames, not the old one
// going on.
std::expected<std::vector<std::uint8_t>, std::string> next_video_packet(
    capture::CaptureLock& capture_lock);

// Media time of the last packet handed out by the running instance.
std::optional<std::uint64_t> current_media_time(capture::CaptureLock& capture_lock);

nlohmann::json media_timings_json(capture::CaptureLock& capture_lock);

}  // namespace orvo::hevc_engine
