// Which hardware encoders the host may use: any (NVIDIA first), NVIDIA only, or Intel only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvo::hevc_engine {

enum class EncoderPreference : std::uint8_t { automatic = 0, nvidia = 1, intel = 2 };

std::string_view encoder_preference_text(EncoderPreference preference);
// Exactly "auto", "nvidia" or "intel".
std::expected<EncoderPreference, std::string> parse_encoder_preference(std::string_view text);

}  // namespace orvo::hevc_engine
