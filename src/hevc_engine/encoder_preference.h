// Which hardware encoders the host may use: any (NVIDIA first), NVIDIA only, or Intel only.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvo::hevc_engine {

enum class EncoderPreference : std::uint8_t { automatic = 0, nvidia = 1, intel = 2 };

std::string_view encoder_preference_text(EncoderPreference preference);

}  // namespace orvo::hevc_engine
