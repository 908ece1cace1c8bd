#include "platform/media_encoder.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/diagnostics.h"
#include "platform/media_encoder_standin.h"

namespace orvo::platform::media {
namespace {

constexpr const char* kCatalogueVariable = "HOST_STANDIN_HEVC_ENCODERS";

EncoderCatalogue catalogue_from_environment() {
  const char* value = std::getenv(kCatalogueVariable);
  const std::string_view name = value ? value : "";
  if (name.empty() || name == "nvidia") return catalogues::nvidia();
  if (name == "intel") return catalogues::intel();
  if (name == "both") return catalogues::both();
  if (name == "none") return catalogues::none();
  write_diagnostic_line(std::string(kCatalogueVariable) + ": unknown catalogue \"" + value +
                        "\" (nvidia, intel, both, none); using nvidia");
  return catalogues::nvidia();
}

}  // namespace

std::string guid_text(const Guid& guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.data1,
                guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

// The catalogue is configuration read once; the system itself is safe for concurrent callers.
std::shared_ptr<EncoderSystem> system_encoder_system() {
  static const std::shared_ptr<EncoderSystem> system =
      make_standin_encoder_system(catalogue_from_environment());
  return system;
}

}  // namespace orvo::platform::media
