// What a capture start asks the system before it starts: which optional capture settings are
// supported (probed on a thread of its own), which of them the start requests, and the startup
// report of that start as the status reply shows it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/apartment.h"
#include "platform/capture.h"

namespace orvo::wgc_compat {

// Each optional answer is undetermined (none) when its query failed or was not made.
struct WgcCapabilities {
  std::vector<std::string> query_errors;
  std::optional<bool> capture_supported;
  std::optional<bool> cursor_settings_supported;
  std::optional<bool> border_settings_supported;
  std::optional<bool> minimum_update_interval_supported;
  std::optional<bool> dirty_region_supported;
};

struct WgcStartup {
  // Keeps the shared apartment alive while the start is under way.
  std::optional<platform::Registration> mta_use;
  WgcCapabilities capabilities;
  // Settings the start refused, in refusal order: "cursor", "border", "minimum-update-interval",
  // "dirty-region".
  std::vector<std::string> rejected_options;
  std::uint32_t pacing_fps = 1;
  bool with_cursor = false;
  bool without_border = false;
  bool custom_update_interval = false;
  bool dirty_region_report_only = false;
};

// The frame rate the capture is paced to: 0 reads as 1, above 60 as 60.
std::uint32_t pacing_fps_for(std::uint32_t target_fps);

// Asks the five support questions on the calling thread, inside a thread-runtime registration.
WgcCapabilities probe_wgc_capabilities(platform::capture::Library& library,
                                       platform::ApartmentRuntime& runtime);

// The startup report of a new start: takes the shared apartment, probes on a thread named
// "wgc-capabilities" and requests every setting the probe found supported.
WgcStartup build_wgc_startup(platform::capture::Library& library,
                             platform::ApartmentRuntime& runtime, std::uint32_t target_fps);

nlohmann::json wgc_capabilities_json(const WgcStartup& startup);

}  // namespace orvo::wgc_compat
