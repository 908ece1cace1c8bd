// The settings of one sharing session, as the window edits them and the share controller keeps
// the copy of its last successful start. Plain data, copied freely; the password wipes itself
// wherever a copy goes or is moved from.
#pragma once

#include <cstdint>
#include <string>

#include "hevc_engine/encoder_preference.h"
#include "platform/secure_wipe.h"
#include "settings/option_rules.h"

namespace orvo::native {

enum class VideoCodecChoice : std::uint8_t { automatic = 0, jpeg_compatibility = 1 };

struct ShareOptions {
  platform::SecretString password;
  // Always empty: the launch's device id is kept apart by the controller.
  std::string device_id;
  std::uint32_t fps = 30;
  std::uint32_t jpeg_width = 1920;
  std::uint16_t port = 8787;
  bool allow_lan = false;
  bool allow_internet = true;
  settings::RemoteTransport transport = settings::RemoteTransport::DataChannel;
  VideoCodecChoice codec = VideoCodecChoice::automatic;
  bool remember_password = false;
  hevc_engine::EncoderPreference encoder = hevc_engine::EncoderPreference::automatic;
  std::uint8_t jpeg_quality = 75;
};

}  // namespace orvo::native
