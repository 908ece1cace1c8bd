#include "hevc_engine/video_supervision.h"

#include "capture/capture_session.h"
#include "hevc_engine/output_queue.h"

namespace orvo::hevc_engine {
namespace {

using capture::CaptureControl;

bool restart_throttled(const CaptureControl& control, platform::MonotonicInstant now) {
  if (!control.last_engine_restart) return false;
  const auto since = platform::saturating_elapsed(*control.last_engine_restart, now);
  return std::chrono::duration_cast<std::chrono::seconds>(since) < kRestartThrottle;
}

// Replaces the failed instance. The failure text `error` already is the media error.
void restart_engine(CaptureControl& control, const std::string& error,
                    platform::MonotonicInstant now) {
  control.last_engine_restart = now;
  if (!control.frame_source) return;
  std::shared_ptr<FrameProvider> frames = control.frame_source;
  control.engine.reset();
  auto started = start_stream_engine(control, std::move(frames), classify_encoder_error(error));
  if (started) {
    control.media_error.reset();
  } else {
    control.media_error = "HEVC 编码失败: " + error + "; MFT restart failed: " + started.error();
  }
}

// A stream whose encoder never started gets another start under the same throttle, so HEVC
// viewers are not left waiting for good.
void retry_missing_engine(CaptureControl& control, platform::MonotonicInstant now) {
  if (!control.frame_source || restart_throttled(control, now)) return;
  control.last_engine_restart = now;
  auto started =
      start_stream_engine(control, control.frame_source, EncoderStartReason::restart_encoder_error);
  if (started) {
    control.media_error.reset();
  } else {
    control.media_error = "HEVC 启动失败: " + started.error();
  }
}

// The instance's frames came from a capture session that has since been replaced. Its stream
// cannot go on with another session's frames (a viewer that saw the capture gone takes only a
// reset), so a new instance starts a new stream, sized for the new session's frames.
void replace_engine_of_ended_capture(CaptureControl& control, platform::MonotonicInstant now) {
  if (restart_throttled(control, now)) return;
  control.last_engine_restart = now;
  if (!control.frame_source) return;
  auto started =
      start_stream_engine(control, control.frame_source, EncoderStartReason::restart_capture_size);
  if (started) {
    control.media_error.reset();
  } else {
    control.engine.reset();
    control.media_error = "HEVC 启动失败: " + started.error();
  }
}

void add_engine_timings(nlohmann::json& json, const EngineState& s,
                        platform::MonotonicInstant now) {
  json["sourceMs"] = s.source_ms;
  json["nv12Ms"] = s.nv12_ms;
  json["encodeMs"] = s.encode_ms;
  json["captureReadbackMs"] = s.capture_readback_ms;
  json["gpuConvertMs"] = s.gpu_convert_ms;
  json["nv12ReadbackMs"] = s.nv12_readback_ms;
  json["mftInputMs"] = s.mft_input_ms;
  json["mftOutputMs"] = s.mft_output_ms;
  json["fmp4WrapMs"] = s.fmp4_wrap_ms;
  json["queueMs"] = s.queue_ms;
  json["queuedPackets"] = static_cast<std::uint64_t>(s.queue.size());
  json["queuedBytes"] = s.queued_bytes;
  json["oldestQueueMs"] =
      s.queue.empty() ? 0.0 : platform::elapsed_ms(s.queue.front().queued_at, now);
  json["dequeueGapMs"] = s.dequeue_gap_ms;
  json["encoderInstance"] = s.encoder_instance;
  json["encoderStartReason"] = std::string(encoder_start_reason_text(s.start_reason));
  json["resetsEmitted"] = s.resets_emitted;
  json["overflowCount"] = s.overflow_count;
  json["totalDroppedPackets"] = s.total_dropped_packets;
  json["waitingForKeyframe"] = s.waiting_for_keyframe;
  write_last_reset_reason(json, s.last_reset_reason);
  json["lastResetId"] = s.last_reset_id;
  json["captureBackpressured"] = s.capture_backpressured;
  json["capturePauseCount"] = s.capture_pause_count;
  json["capturePausedMs"] = s.capture_paused_ms;
  json["captureSkippedSlots"] = s.capture_skipped_slots;
  json["encoderInFlight"] = s.encoder_in_flight;
  json["flowPacketBudget"] = s.flow_packet_budget;
  json["lastOutputAgeMs"] = platform::elapsed_ms(s.last_output_at, now);
}

}  // namespace

EncoderStartReason classify_encoder_error(std::string_view text) {
  if (text.find("超过 5 秒没有输出") != std::string_view::npos) {
    return EncoderStartReason::restart_no_output;
  }
  if (text.find("采集尺寸发生变化") != std::string_view::npos) {
    return EncoderStartReason::restart_capture_size;
  }
  return EncoderStartReason::restart_encoder_error;
}

capture::FrameSize encoder_size_for(const CaptureControl& control) {
  capture::CaptureShared slot;
  platform::with_lock(*control.frame_slot, [&](const capture::CaptureShared& s) { slot = s; });
  bool gpu_current = false;
  platform::with_lock(*control.capture_status, [&](const capture::CaptureStatus& status) {
    gpu_current = status.backend == capture::CaptureBackendKind::gpu_nv12;
  });
  if (control.gpu_pipeline && gpu_current && capture::has_bytes(slot.nv12)) {
    return {slot.nv12_width, slot.nv12_height};
  }
  if (capture::holds_bgra_frame(slot.bgra, slot.frame_width, slot.frame_height)) {
    return capture::fit_to_width(slot.frame_width, slot.frame_height, control.jpeg_width);
  }
  return capture::fit_to_width(control.capture_width, control.capture_height, control.jpeg_width);
}

std::expected<void, std::string> start_stream_engine(CaptureControl& control,
                                                     std::shared_ptr<FrameProvider> frames,
                                                     EncoderStartReason reason) {
  const capture::FrameSize size = encoder_size_for(control);
  auto started = start_hevc_engine(control.environment.engines,
                                   {size.width, size.height, control.target_fps, std::move(frames),
                                    control.encoder_preference, reason});
  if (!started) return std::unexpected(std::move(started.error()));
  control.engine.emplace(std::move(*started));
  control.engine_capture_session = control.capture_sessions_started;
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> next_video_packet(
    capture::CaptureLock& capture_lock) {
  auto guard = capture_lock.lock();
  if (!guard) return std::unexpected(std::string("屏幕采集状态锁不可用"));
  CaptureControl& control = **guard;
  if (!control.streaming || control.stream_format != "hevc-fmp4")
    return std::vector<std::uint8_t>{};
  if (auto started = capture::ensure_capture(control, false); !started) {
    return std::unexpected(started.error());
  }
  // Packets still coming out of the encoder show a screen that is gone.
  if (!capture::capture_running(control)) return std::vector<std::uint8_t>{};
  const platform::MonotonicInstant now = control.environment.clock->monotonic_now();
  if (control.engine && control.engine_capture_session != control.capture_sessions_started) {
    replace_engine_of_ended_capture(control, now);
    return std::vector<std::uint8_t>{};
  }
  if (!control.engine) {
    retry_missing_engine(control, now);
    return std::vector<std::uint8_t>{};
  }
  auto packet = next_encoded_packet(*control.engine, now);
  if (packet) {
    if (!*packet || (*packet)->empty()) return std::vector<std::uint8_t>{};
    // Nothing is handed out while the service would not report itself ready: a viewer that sees
    // it not ready takes only a reset next. A session that is ending has taken its frames back,
    // and what the encoder made of them is dropped with them.
    if (!capture::capture_ready(control)) return std::vector<std::uint8_t>{};
    control.media_error.reset();
    return std::move(**packet);
  }
  control.media_error = "HEVC 编码失败: " + packet.error();
  if (!restart_throttled(control, now)) restart_engine(control, packet.error(), now);
  return std::vector<std::uint8_t>{};
}

std::optional<std::uint64_t> current_media_time(capture::CaptureLock& capture_lock) {
  auto guard = capture_lock.lock();
  if (!guard || !(*guard)->engine) return std::nullopt;
  return (*guard)->engine->last_media_time;
}

nlohmann::json media_timings_json(capture::CaptureLock& capture_lock) {
  auto guard = capture_lock.lock();
  if (!guard) return nullptr;
  CaptureControl& control = **guard;
  nlohmann::json json = nlohmann::json::object();
  const platform::MonotonicInstant now = control.environment.clock->monotonic_now();
  if (control.engine) {
    platform::with_lock(control.engine->shared(),
                        [&](const EngineState& s) { add_engine_timings(json, s, now); });
  }
  platform::with_lock(*control.capture_status, [&](const capture::CaptureStatus& status) {
    const nlohmann::json capture = capture::capture_status_json(status);
    for (auto it = capture.begin(); it != capture.end(); ++it)
      json[it.key()] = it.value();
  });
  json["encoderBackend"] = "media-foundation-hevc-mft";
  return json;
}

}  // namespace orvo::hevc_engine
