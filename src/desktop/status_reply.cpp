#include "desktop/status_reply.h"

#include "desktop/desktop_service.h"
#include "hevc_engine/output_queue.h"
#include "hevc_engine/video_supervision.h"

namespace orvo::desktop {
namespace {

// The media error: the service's own, else the failure of the running engine.
std::optional<std::string> media_error(capture::CaptureLock& capture_lock) {
  auto control = capture_lock.lock();
  if (!control) return std::nullopt;
  if ((*control)->media_error) return (*control)->media_error;
  if (!(*control)->engine) return std::nullopt;
  std::optional<std::string> fatal;
  platform::with_lock((*control)->engine->shared(),
                      [&](const hevc_engine::EngineState& s) { fatal = s.fatal_error; });
  return fatal;
}

}  // namespace

std::string_view preference_display_name(hevc_engine::EncoderPreference preference) {
  switch (preference) {
    case hevc_engine::EncoderPreference::automatic:
      return "自动 · NVIDIA 优先";
    case hevc_engine::EncoderPreference::nvidia:
      return "仅 NVIDIA 独立显卡";
    case hevc_engine::EncoderPreference::intel:
      return "仅 Intel 集成显卡";
  }
  return "自动 · NVIDIA 优先";
}

nlohmann::json optional_string_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

std::optional<std::string> encoder_status_text(capture::CaptureLock& capture_lock) {
  auto control = capture_lock.lock();
  if (!control) return std::nullopt;
  const capture::CaptureControl& c = **control;
  std::optional<std::string> name;
  if (c.engine) name = hevc_engine::hevc_engine_encoder_name(c.engine->shared());
  const std::string encoder = name ? *name
                                   : std::string(preference_display_name(c.encoder_preference)) +
                                         "；HEVC 当前待机，访客请求 HEVC 后启动（不表示编码失败）";
  std::string label = "unknown";
  platform::with_lock(*c.capture_status, [&](const capture::CaptureStatus& status) {
    label = capture::pipeline_name(status.backend);
  });
  return std::string(c.gpu_pipeline ? "GPU-NV12 · " : "CPU default · ") + label + " · " + encoder;
}

std::optional<nlohmann::json> media_pipeline_status(capture::CaptureLock& capture_lock) {
  auto control = capture_lock.lock();
  if (!control) return std::nullopt;
  std::optional<nlohmann::json> status;
  platform::with_lock(*(*control)->capture_status, [&](const capture::CaptureStatus& s) {
    status = capture::capture_status_json(s);
  });
  return status;
}

nlohmann::json build_status(const DesktopState& state, const Readiness& readiness) {
  capture::CaptureLock& capture_lock = *state.capture_control;
  // The capture lock is taken once for each of these, in this order.
  const auto error = media_error(capture_lock);
  const auto encoder = encoder_status_text(capture_lock);
  const auto pipeline = media_pipeline_status(capture_lock);
  nlohmann::json timings = hevc_engine::media_timings_json(capture_lock);

  nlohmann::json status = nlohmann::json::object();
  status["capture"] = true;
  status["control"] = state.control;
  status["displayHeight"] = readiness.display_height;
  status["displayWidth"] = readiness.display_width;
  status["encoder"] = optional_string_value(encoder);
  status["input"] = true;
  status["media"] = state.current_format;
  status["mediaEpoch"] =
      state.media_epoch ? nlohmann::json(*state.media_epoch) : nlohmann::json(nullptr);
  status["mediaError"] = optional_string_value(error);
  status["mediaPipeline"] = pipeline ? *pipeline : nlohmann::json(nullptr);
  status["mediaTimings"] = std::move(timings);
  status["message"] = "";
  status["ready"] = readiness.ready;
  return status;
}

}  // namespace orvo::desktop
