#include "wgc_compat/wgc_startup.h"

#include <exception>
#include <system_error>
#include <thread>

#include "platform/error_code.h"
#include "platform/thread_name.h"

namespace orvo::wgc_compat {
namespace {

using platform::capture::SupportQuery;

WgcCapabilities undetermined_because(std::string reason) {
  WgcCapabilities capabilities;
  capabilities.query_errors.push_back(std::move(reason));
  return capabilities;
}

struct LabelledQuery {
  SupportQuery query;
  const char* label;
  std::optional<bool> WgcCapabilities::*answer;
};

constexpr LabelledQuery kQueries[] = {
    {SupportQuery::capture, "capture", &WgcCapabilities::capture_supported},
    {SupportQuery::cursor, "cursor", &WgcCapabilities::cursor_settings_supported},
    {SupportQuery::border, "border", &WgcCapabilities::border_settings_supported},
    {SupportQuery::minimum_update_interval, "minimum-update-interval",
     &WgcCapabilities::minimum_update_interval_supported},
    {SupportQuery::dirty_region, "dirty-region", &WgcCapabilities::dirty_region_supported},
};

// Runs the probe on its own thread, so that the thread-runtime initialisation never touches the
// caller's thread.
WgcCapabilities probe_on_worker(platform::capture::Library& library,
                                platform::ApartmentRuntime& runtime) {
  WgcCapabilities answer;
  bool panicked = false;
  try {
    std::thread worker([&] {
      platform::set_current_thread_name("wgc-capabilities");
      try {
        answer = probe_wgc_capabilities(library, runtime);
      } catch (...) {
        panicked = true;
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    return undetermined_because("capability-worker-start-failed");
  }
  if (panicked) return undetermined_because("capability-worker-panic");
  return answer;
}

const char* mode(bool requested, const char* requested_name) {
  return requested ? requested_name : "system-default";
}

nlohmann::json optional_bool(const std::optional<bool>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::uint32_t pacing_fps_for(std::uint32_t target_fps) {
  if (target_fps == 0) return 1;
  return target_fps > 60 ? 60 : target_fps;
}

WgcCapabilities probe_wgc_capabilities(platform::capture::Library& library,
                                       platform::ApartmentRuntime& runtime) {
  auto registration = runtime.initialize_thread_runtime();
  if (!registration) {
    return undetermined_because(
        platform::describe_with_context("RoInitialize", registration.error()));
  }
  WgcCapabilities capabilities;
  for (const LabelledQuery& query : kQueries) {
    auto supported = library.query_support(query.query);
    if (supported) {
      capabilities.*query.answer = *supported;
    } else {
      capabilities.query_errors.push_back(std::string(query.label) + ": " +
                                          supported.error().description + "; " +
                                          supported.error().diagnostic);
    }
  }
  return capabilities;
}

WgcStartup build_wgc_startup(platform::capture::Library& library,
                             platform::ApartmentRuntime& runtime, std::uint32_t target_fps) {
  WgcStartup startup;
  startup.pacing_fps = pacing_fps_for(target_fps);
  auto mta_use = runtime.acquire_shared_apartment();
  if (!mta_use) {
    startup.capabilities = undetermined_because(
        platform::describe_with_context("CoIncrementMTAUsage", mta_use.error()));
  } else {
    startup.mta_use = std::move(*mta_use);
    startup.capabilities = probe_on_worker(library, runtime);
  }
  const WgcCapabilities& c = startup.capabilities;
  startup.with_cursor = c.cursor_settings_supported.value_or(false);
  startup.without_border = c.border_settings_supported.value_or(false);
  startup.custom_update_interval = c.minimum_update_interval_supported.value_or(false);
  startup.dirty_region_report_only = c.dirty_region_supported.value_or(false);
  return startup;
}

nlohmann::json wgc_capabilities_json(const WgcStartup& startup) {
  const WgcCapabilities& c = startup.capabilities;
  nlohmann::json capabilities = nlohmann::json::object();
  capabilities["borderSettingsSupported"] = optional_bool(c.border_settings_supported);
  capabilities["captureSupported"] = optional_bool(c.capture_supported);
  capabilities["cursorSettingsSupported"] = optional_bool(c.cursor_settings_supported);
  capabilities["dirtyRegionSupported"] = optional_bool(c.dirty_region_supported);
  capabilities["minimumUpdateIntervalSupported"] =
      optional_bool(c.minimum_update_interval_supported);
  capabilities["queryErrors"] = c.query_errors;

  nlohmann::json json = nlohmann::json::object();
  json["borderMode"] = mode(startup.without_border, "without-border");
  json["callbackPacingEnabled"] = true;
  json["capabilities"] = std::move(capabilities);
  json["cursorMode"] = mode(startup.with_cursor, "with-cursor");
  json["dirtyRegionMode"] = mode(startup.dirty_region_report_only, "report-only");
  json["fps"] = startup.pacing_fps;
  json["rejectedOptions"] = startup.rejected_options;
  json["updateIntervalMode"] = mode(startup.custom_update_interval, "custom");
  return json;
}

}  // namespace orvo::wgc_compat
