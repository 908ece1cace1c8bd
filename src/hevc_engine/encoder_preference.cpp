#include "hevc_engine/encoder_preference.h"

namespace orvo::hevc_engine {

std::string_view encoder_preference_text(EncoderPreference preference) {
  switch (preference) {
    case EncoderPreference::automatic:
      return "auto";
    case EncoderPreference::nvidia:
      return "nvidia";
    case EncoderPreference::intel:
      return "intel";
  }
  return "auto";
}

std::expected<EncoderPreference, std::string> parse_encoder_preference(std::string_view text) {
  if (text == "auto") return EncoderPreference::automatic;
  if (text == "nvidia") return EncoderPreference::nvidia;
  if (text == "intel") return EncoderPreference::intel;
  return std::unexpected("编码器需要 auto / nvidia / intel");
}

}  // namespace orvo::hevc_engine
