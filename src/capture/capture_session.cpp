#include "capture/capture_session.h"

#include <exception>
#include <system_error>

#include "capture/frame_handler.h"
#include "capture/frame_size.h"
#include "json/json_writer.h"
#include "platform/diagnostics.h"
#include "wgc_compat/wgc_startup.h"

namespace orvo::capture {
namespace {

namespace lib = platform::capture;
using wgc_compat::WgcStartup;

constexpr std::chrono::seconds kStartThrottle{5};

bool within_throttle(const std::optional<platform::MonotonicInstant>& last,
                     platform::MonotonicInstant now) {
  if (!last) return false;
  const auto since = platform::saturating_elapsed(*last, now);
  return std::chrono::duration_cast<std::chrono::seconds>(since) < kStartThrottle;
}

std::string describe(const lib::LibraryError& error) {
  return error.description + "; " + error.diagnostic;
}

lib::SessionSettings session_settings(const WgcStartup& startup, const lib::Monitor& monitor) {
  lib::SessionSettings settings;
  settings.item = monitor;
  settings.with_cursor = startup.with_cursor;
  settings.without_border = startup.without_border;
  if (startup.custom_update_interval) {
    settings.minimum_update_interval =
        std::chrono::nanoseconds(1'000'000'000LL / startup.pacing_fps);
  }
  settings.dirty_region_report_only = startup.dirty_region_report_only;
  settings.pixel_format = platform::gpu::PixelFormat::bgra8;
  return settings;
}

CaptureHandlerParams handler_params(const CaptureControl& control, lib::DisplayMode monitor_size) {
  CaptureHandlerParams params;
  const std::uint32_t fps = control.target_fps == 0 ? 1 : control.target_fps;
  params.frame_interval = std::chrono::nanoseconds(1'000'000'000LL / fps);
  params.frame_slot = control.frame_slot;
  params.frame_request = control.frame_request;
  params.capture_status = control.capture_status;
  const FrameSize target =
      fit_to_width(monitor_size.width, monitor_size.height, control.jpeg_width);
  params.target_width = target.width;
  params.target_height = target.height;
  params.gpu_requested = control.gpu_pipeline;
  params.clock = control.environment.clock;
  return params;
}

// Drops a refused optional setting that was requested; false when the refusal is final.
bool drop_refused_setting(WgcStartup& startup, lib::OptionalSetting setting) {
  const auto drop = [&](bool& flag, const char* name) {
    if (!flag) return false;
    flag = false;
    startup.rejected_options.emplace_back(name);
    return true;
  };
  switch (setting) {
    case lib::OptionalSetting::cursor:
      return drop(startup.with_cursor, "cursor");
    case lib::OptionalSetting::border:
      return drop(startup.without_border, "border");
    case lib::OptionalSetting::minimum_update_interval:
      return drop(startup.custom_update_interval, "minimum-update-interval");
    case lib::OptionalSetting::dirty_region:
      return drop(startup.dirty_region_report_only, "dirty-region");
    case lib::OptionalSetting::secondary_windows:
      return false;
  }
  return false;
}

// A library start that throws (std::thread's std::system_error when no thread can be had, or
// the handler factory's failure) is a failed start like any other: leaving by the exception
// would poison the capture lock the caller holds.
std::expected<std::unique_ptr<lib::Session>, lib::StartError> start_session(
    lib::Library& library, const lib::SessionSettings& settings,
    lib::FrameHandlerFactory make_handler) {
  try {
    return library.start(settings, std::move(make_handler));
  } catch (const std::system_error& e) {
    return std::unexpected(lib::StartError{
        std::nullopt,
        {"cannot start the capture thread: " + e.code().message(),
         "std::system_error " + std::to_string(e.code().value()) + " (" + e.what() + ")"}});
  } catch (const std::exception& e) {
    return std::unexpected(lib::StartError{
        std::nullopt, {std::string("capture start failed: ") + e.what(), "exception"}});
  } catch (...) {
    return std::unexpected(
        lib::StartError{std::nullopt, {"capture start failed", "unknown exception"}});
  }
}

// Starts the session, dropping each refused optional setting once and starting again.
std::expected<std::unique_ptr<lib::Session>, std::string> start_with_fallbacks(
    CaptureControl& control, WgcStartup& startup, const lib::Monitor& monitor,
    lib::DisplayMode monitor_size) {
  while (true) {
    const nlohmann::json report = wgc_compat::wgc_capabilities_json(startup);
    platform::with_lock(*control.capture_status,
                        [&](CaptureStatus& status) { status.wgc_startup = report; });

    const lib::SessionSettings settings = session_settings(startup, monitor);
    const CaptureHandlerParams params = handler_params(control, monitor_size);
    auto session = start_session(*control.environment.library, settings, [params] {
      return std::make_unique<CaptureFrameHandler>(params);
    });
    if (session) return std::move(*session);

    const lib::StartError& error = session.error();
    if (error.refused_setting && drop_refused_setting(startup, *error.refused_setting)) {
      platform::write_diagnostic_line("capture: optional WGC setting rejected; retrying with " +
                                      json::write(wgc_compat::wgc_capabilities_json(startup)));
      continue;
    }
    std::string text = "[capture/wgc-start] 无法启动屏幕采集线程：" + describe(error.error);
    platform::with_lock(*control.capture_status, [&](CaptureStatus& status) {
      saturating_increment(status.capture_frame_errors);
      status.last_capture_error = text;
    });
    return std::unexpected(std::move(text));
  }
}

}  // namespace

bool capture_running(const CaptureControl& control) {
  return control.capture_thread && !control.capture_thread->finished();
}

bool capture_ready(const CaptureControl& control) {
  bool frame = false;
  platform::with_lock(*control.frame_slot,
                      [&](const CaptureShared& slot) { frame = slot.holds_frame(); });
  return frame && capture_running(control);
}

std::expected<void, std::string> ensure_capture(CaptureControl& control, bool force) {
  if (capture_running(control)) return {};

  const auto now = control.environment.clock->monotonic_now();
  if (force) {
    if (within_throttle(control.last_capture_start, now)) {
      return std::unexpected(std::string("屏幕采集正在重启，请稍候"));
    }
  } else {
    if (within_throttle(control.last_auto_capture_start, now)) return {};
    control.last_auto_capture_start = now;
  }
  control.last_capture_start = now;

  if (control.capture_thread) {
    auto ended = std::exchange(control.capture_thread, nullptr);
    const auto error = ended->stop();
    control.pending_restart_note =
        error ? "WGC/DXGI access lost: " + error->description
              : std::string("WGC/DXGI capture session ended; session recreated");
  }

  platform::with_lock(*control.capture_status, reset_for_new_start);

  lib::Library& library = *control.environment.library;
  const auto monitor = library.primary_monitor();
  if (!monitor) {
    return std::unexpected("[capture/monitor-primary] 无法打开主显示器：" +
                           describe(monitor.error()));
  }
  const lib::DisplayMode monitor_size =
      library.current_display_mode(*monitor).value_or(lib::DisplayMode{});

  // The report holds the shared-apartment use until this function returns.
  WgcStartup startup =
      wgc_compat::build_wgc_startup(library, *control.environment.apartment, control.target_fps);
  auto session = start_with_fallbacks(control, startup, *monitor, monitor_size);
  if (!session) return std::unexpected(session.error());

  control.capture_width = monitor_size.width;
  control.capture_height = monitor_size.height;
  control.capture_thread = std::move(*session);
  ++control.capture_sessions_started;
  if (auto note = std::exchange(control.pending_restart_note, std::nullopt)) {
    platform::with_lock(*control.capture_status, [&](CaptureStatus& status) {
      saturating_increment(status.capture_restart_count);
      status.last_capture_error = std::move(*note);
    });
  }
  return {};
}

}  // namespace orvo::capture
