#include "desktop/desktop_service.h"

#include <algorithm>
#include <cstdlib>

#include "capture/capture_session.h"
#include "capture/frame_source.h"
#include "capture/jpeg_frame.h"
#include "hevc_engine/video_supervision.h"
#include "json/json_writer.h"
#include "json/value_reader.h"
#include "platform/diagnostics.h"
#include "platform/x11_input.h"

namespace orvo::desktop {
namespace {

using capture::CaptureControl;
using Failure = std::unexpected<std::string>;

Bytes ok_reply() {
  return json::write_bytes({{"ok", true}});
}

std::string_view type_of(const nlohmann::json& request) {
  const auto it = request.find("type");
  if (it == request.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool member_is_true(const nlohmann::json& request, const char* name) {
  const auto it = request.find(name);
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

std::expected<nlohmann::json, std::string> parse_request(std::span<const std::uint8_t> bytes) {
  return json::parse_value(bytes);
}

Readiness readiness_of(capture::CaptureLock& capture_lock) {
  Readiness readiness;
  auto control = capture_lock.lock();
  if (!control) return readiness;
  const CaptureControl& c = **control;
  const bool running = capture::capture_running(c);
  bool frame = false;
  platform::with_lock(*c.frame_slot, [&](const capture::CaptureShared& slot) {
    if (!slot.holds_frame()) return;
    frame = true;
    readiness.display_width = slot.frame_width;
    readiness.display_height = slot.frame_height;
  });
  if (!frame) {
    readiness.display_width = c.capture_width;
    readiness.display_height = c.capture_height;
  }
  readiness.ready = running && frame;
  return readiness;
}

// "begin" and "stream": start capture if needed and put the stream into the requested format.
std::expected<void, std::string> start_stream(DesktopState& state, const nlohmann::json& request,
                                              platform::input::InputInjector& input) {
  const auto format_member = request.find("format");
  const std::string format = format_member != request.end() && format_member->is_string()
                                 ? format_member->get<std::string>()
                                 : "jpeg";
  if (format != "jpeg" && format != "hevc-fmp4") return Failure("不支持的画面格式");
  {
    auto control = state.capture_control->lock();
    if (!control) return Failure("屏幕采集状态锁不可用");
    CaptureControl& c = **control;
    c.stream_format = format;
    if (auto started = capture::ensure_capture(c, true); !started) return Failure(started.error());
    if (format == "hevc-fmp4") {
      c.media_error.reset();
      auto source = capture::FrameSource::for_capture(c);
      c.frame_source =
          std::make_shared<hevc_engine::FrameProvider>([source] { return (*source)(); });
      c.last_engine_restart.reset();
      auto engine = hevc_engine::start_stream_engine(c, c.frame_source,
                                                     hevc_engine::EncoderStartReason::stream_begin);
      if (!engine) {
        c.engine.reset();
        c.media_error = "HEVC 启动失败: " + engine.error();
      }
    } else {
      c.engine.reset();
      c.frame_source.reset();
      c.media_error.reset();
    }
    c.streaming = true;
  }
  if (!member_is_true(request, "preserveControl")) {
    state.control = false;
    release_held_inputs(state.held_inputs, input);
  }
  state.current_format = format;
  state.media_epoch.reset();
  return {};
}

// "end": stop the encoder and capture and drop control.
void end_stream(DesktopState& state, platform::input::InputInjector& input) {
  if (auto control = state.capture_control->lock()) {
    CaptureControl& c = **control;
    c.stream_format = "jpeg";
    c.streaming = false;
    c.engine.reset();
    c.frame_source.reset();
    c.last_engine_restart.reset();
    c.media_error.reset();
    c.last_auto_capture_start.reset();
    c.pending_restart_note.reset();
    if (auto session = std::exchange(c.capture_thread, nullptr)) {
      const bool had_finished = session->finished();
      if (const auto error = session->stop()) {
        platform::write_diagnostic_line("capture: 采集线程异常退出：" + error->description);
      } else if (had_finished) {
        platform::write_diagnostic_line("capture: 采集线程自行退出，未返回错误");
      } else {
        c.last_capture_start.reset();
      }
    }
    platform::with_lock(*c.frame_slot, [](capture::CaptureShared& slot) { slot = {}; });
  }
  state.control = false;
  release_held_inputs(state.held_inputs, input);
}

}  // namespace

bool gpu_pipeline_from_environment() {
  const char* value = std::getenv("ORVO_GPU_PIPELINE");
  return value && std::string_view(value) == "gpu-nv12";
}

DesktopEnvironment system_desktop_environment() {
  return {capture::system_capture_environment(), platform::input::make_x11_input_injector(),
          hevc_engine::system_hardware_probe(), gpu_pipeline_from_environment()};
}

DesktopService::DesktopService(const DesktopServiceOptions& options, DesktopEnvironment environment)
    : format_label_(options.format_label == "jpeg" ? "jpeg" : "auto"),
      input_(std::move(environment.input)),
      probe_(std::move(environment.probe)),
      desktop_state_(
          capture::CaptureSettings{std::clamp<std::uint32_t>(options.jpeg_width, 640, 3840),
                                   std::clamp<std::uint8_t>(options.jpeg_quality, 30, 95),
                                   options.fps == 0 ? 1 : std::min<std::uint32_t>(options.fps, 60),
                                   environment.gpu_pipeline, options.preference},
          std::move(environment.capture)) {}

std::shared_ptr<DesktopService> DesktopService::create(const DesktopServiceOptions& options,
                                                       DesktopEnvironment environment) {
  return std::make_shared<DesktopService>(options, std::move(environment));
}

std::shared_ptr<DesktopService> DesktopService::create(const DesktopServiceOptions& options) {
  return create(options, system_desktop_environment());
}

std::expected<Bytes, std::string> DesktopService::handle_request(
    std::span<const std::uint8_t> request) {
  bool picture = false;
  return serve(request, {}, picture);
}

std::expected<sync::SharedBuffer, std::string> DesktopService::handle_shared_request(
    std::span<const std::uint8_t> request) {
  bool picture = false;
  auto reply = serve(request, picture_buffers_->take(), picture);
  if (!reply) return Failure(std::move(reply.error()));
  if (!picture) return std::move(*reply);
  return sync::SharedBuffer(std::move(*reply), picture_buffers_);
}

std::expected<Bytes, std::string> DesktopService::serve(std::span<const std::uint8_t> request,
                                                        Bytes picture_buffer, bool& picture) {
  auto lifecycle = lifecycle_.lock();
  if (!lifecycle) return Failure("桌面生命周期锁不可用");
  auto parsed = parse_request(request);
  if (!parsed) return Failure(parsed.error());
  const std::string_view type = type_of(*parsed);
  if (type == "begin" && !parsed->contains("format")) browser_owned_.store(true);
  if (type == "end") browser_owned_.store(false);
  if (type == "frame") {
    // The picture is encoded after both locks are given back: an encode takes many
    // milliseconds, and the window's status poll must not wait for it. The snapshot shares the
    // frame's bytes, so capture moving on cannot change them.
    auto snapshot = snapshot_for_picture();
    lifecycle.reset();
    if (!snapshot) return Failure(snapshot.error());
    picture = true;
    return capture::encode_frame_snapshot(band_workers_, *snapshot, std::move(picture_buffer));
  }
  return dispatch(*parsed);
}

std::expected<std::optional<capture::FrameSnapshot>, std::string>
DesktopService::snapshot_for_picture() {
  auto guard = desktop_state_.lock();
  if (!guard) return std::unexpected(std::string("桌面状态锁不可用"));
  return capture::snapshot_newest_frame(*(*guard)->capture_control);
}

std::expected<Bytes, std::string> DesktopService::dispatch_desktop_request(
    std::span<const std::uint8_t> request) {
  auto parsed = parse_request(request);
  if (!parsed) return Failure("请求无效：" + parsed.error());
  return dispatch(*parsed);
}

std::expected<Bytes, std::string> DesktopService::dispatch(const nlohmann::json& request) {
  const std::string_view type = type_of(request);
  auto guard = desktop_state_.lock();
  if (!guard) return Failure("桌面状态锁不可用");
  DesktopState& state = **guard;
  capture::CaptureLock& capture_lock = *state.capture_control;
  const Readiness readiness = readiness_of(capture_lock);

  if (type == "status") {
    nlohmann::json status = build_status(state, readiness);
    status["format"] = format_label_;
    return json::write_bytes(status);
  }
  if (type == "begin" || type == "stream") {
    if (auto started = start_stream(state, request, *input_); !started) {
      return Failure(started.error());
    }
    return ok_reply();
  }
  if (type == "frame") return capture::capture_jpeg_frame(band_workers_, capture_lock);
  if (type == "video_packet") {
    auto packet = hevc_engine::next_video_packet(capture_lock);
    if (!packet) return Failure(packet.error());
    if (!packet->empty()) state.media_epoch = hevc_engine::current_media_time(capture_lock);
    return std::move(*packet);
  }
  if (type == "end") {
    end_stream(state, *input_);
    return ok_reply();
  }
  if (type == "control") {
    const bool enabled = member_is_true(request, "enabled");
    if (enabled && !readiness.ready) return Failure("屏幕采集或输入权限尚未就绪");
    state.control = enabled;
    if (!enabled) release_held_inputs(state.held_inputs, *input_);
    return ok_reply();
  }
  if (type == "release") {
    release_held_inputs(state.held_inputs, *input_);
    return ok_reply();
  }
  if (is_input_request(type)) {
    if (!state.control) return Failure("控制尚未开启");
    if (auto injected = handle_input_request(type, request, state.held_inputs, *input_);
        !injected) {
      return Failure(injected.error());
    }
    return ok_reply();
  }
  return Failure("未知桌面请求");
}

std::vector<std::string> DesktopService::stream_formats() {
  if (format_label_ == "jpeg") return {"jpeg"};
  auto guard = desktop_state_.lock();
  if (!guard) return {"jpeg"};
  hevc_engine::EncoderPreference preference = hevc_engine::EncoderPreference::automatic;
  if (auto control = (*guard)->capture_control->lock()) preference = (*control)->encoder_preference;
  if (!probe_ || !probe_->probe(preference)) return {"jpeg"};
  return {"jpeg", "hevc-fmp4"};
}

}  // namespace orvo::desktop
