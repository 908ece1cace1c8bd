// The reply to {"type":"status"}: the one report of what the host core is doing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "capture/capture_control.h"

namespace orvo::desktop {

struct DesktopState;

// What the dispatcher works out before it dispatches.
struct Readiness {
  bool ready = false;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
};

// The status object without "format", built with the state lock held.
nlohmann::json build_status(const DesktopState& state, const Readiness& readiness);

// The encoder text: the running encoder's name, or the standby text of the preference, after
// the pipeline's build label and name. None when the capture lock is unusable.
std::optional<std::string> encoder_status_text(capture::CaptureLock& capture_lock);

// The capture status object; none when a lock is unusable.
std::optional<nlohmann::json> media_pipeline_status(capture::CaptureLock& capture_lock);

nlohmann::json optional_string_value(const std::optional<std::string>& text);

// "自动 · NVIDIA 优先", "仅 NVIDIA 独立显卡", "仅 Intel 集成显卡".
std::string_view preference_display_name(hevc_engine::EncoderPreference preference);

}  // namespace orvo::desktop
