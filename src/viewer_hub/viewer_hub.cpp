#include "viewer_hub/viewer_hub.h"

#include "desktop/json_reply.h"
#include "json/json_writer.h"
#include "json/value_reader.h"
#include "platform/diagnostics.h"

namespace orvo::viewer_hub {
namespace {

using Failure = std::unexpected<std::string>;

Bytes ok_reply() {
  return json::write_bytes({{"ok", true}});
}

bool member_is_true(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_input(std::string_view type) {
  return type == "pointer" || type == "button" || type == "scroll" || type == "key" ||
         type == "text";
}

bool any_viewer_wants_hevc(const HubState& state) {
  for (const auto& [id, viewer] : state.viewers) {
    if (viewer.wants_hevc) return true;
  }
  return false;
}

// The desktop still lets the controller act: control, capture, ready and input all true.
bool status_allows_control(const nlohmann::json& status) {
  for (const char* member : {"control", "capture", "ready", "input"}) {
    if (!member_is_true(status, member)) return false;
  }
  return true;
}

// The desktop has a running capture with a frame: what the viewer sessions count as the stream
// being there.
bool status_shows_stream(const nlohmann::json& status) {
  return member_is_true(status, "ready") && member_is_true(status, "capture");
}

const nlohmann::json kControlOff = {{"type", "control"}, {"enabled", false}};

// The ring starts again from sequence 0, so no viewer's cursor means anything any more: each
// viewer starts again from the next join packet.
void drop_replay(HubState& state) {
  state.replay.reset();
  for (auto& [id, viewer] : state.viewers)
    viewer.cursor.reset();
}

void drop_media(HubState& state) {
  drop_replay(state);
  state.jpeg_cache.reset();
  state.jpeg_cache_at.reset();
}

}  // namespace

bool ReleaseSignal::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void ReleaseSignal::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_; });
}

void ReleaseSignal::on_done(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!done_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void ReleaseSignal::complete() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    callbacks.swap(callbacks_);
  }
  changed_.notify_all();
  for (auto& callback : callbacks)
    callback();
}

ViewerLease::ViewerLease(Registration, std::shared_ptr<ViewerHub> hub, std::uint64_t connection_id)
    : hub_(std::move(hub)), connection_id_(connection_id) {}

ViewerLease::~ViewerLease() {
  hub_->post_release(connection_id_, released_);
}

ViewerHub::ViewerHub(std::shared_ptr<desktop::DesktopBackend> backend,
                     sync::BlockingExecutor cleanup, std::shared_ptr<const platform::Clock> clock)
    : backend_(std::move(backend)), cleanup_(std::move(cleanup)), clock_(std::move(clock)) {}

std::shared_ptr<ViewerHub> ViewerHub::create(std::shared_ptr<desktop::DesktopBackend> backend,
                                             sync::BlockingExecutor cleanup,
                                             std::shared_ptr<const platform::Clock> clock) {
  return std::make_shared<ViewerHub>(std::move(backend), std::move(cleanup), std::move(clock));
}

std::expected<std::shared_ptr<ViewerLease>, std::string> ViewerHub::register_viewer() {
  auto guard = state_.lock();
  if (!guard) return Failure("共享桌面锁不可用");
  HubState& state = **guard;
  if (state.viewers.size() >= kMaxViewers) return Failure("观看人数已达上限");
  if (state.last_connection_id == std::numeric_limits<std::uint64_t>::max()) {
    return Failure("连接序号已耗尽");
  }
  const std::uint64_t id = ++state.last_connection_id;
  state.viewers.emplace(id, ViewerEntry{});
  ++registered_;
  return std::make_shared<ViewerLease>(ViewerLease::Registration{}, shared_from_this(), id);
}

std::size_t ViewerHub::viewer_count() const {
  return state_.is_poisoned() ? 0 : registered_.load();
}

std::expected<nlohmann::json, std::string> ViewerHub::call_desktop(const nlohmann::json& request) {
  const Bytes bytes = json::write_bytes(request);
  auto reply = backend_->handle_request(bytes);
  if (!reply) return Failure(reply.error());
  return desktop::read_json_reply(*reply);
}

std::expected<Bytes, std::string> ViewerHub::pass_bytes(std::span<const std::uint8_t> request) {
  return backend_->handle_request(request);
}

HubReply ViewerHub::pass_shared(std::span<const std::uint8_t> request) {
  return backend_->handle_shared_request(request);
}

void ViewerHub::set_controller(HubState& state, std::uint64_t id) {
  state.controller = id;
  controller_watch_.send(id);
}

std::expected<void, std::string> ViewerHub::switch_hub_stream(HubState& state, bool hevc) {
  const nlohmann::json request = {
      {"type", "stream"}, {"format", hevc ? "hevc-fmp4" : "jpeg"}, {"preserveControl", true}};
  if (auto switched = call_desktop(request); !switched) {
    // The service takes the new format before it makes sure capture runs, so a switch to JPEG
    // it refuses (capture restarting) has still ended its HEVC stream. The hub follows: the
    // next viewer that asks for HEVC switches again instead of waiting on a stream nobody serves.
    if (!hevc && state.hevc_active) {
      state.hevc_active = false;
      drop_media(state);
    }
    return Failure(switched.error());
  }
  state.hevc_active = hevc;
  drop_media(state);
  if (state.controller == 0) return {};
  auto status = call_desktop({{"type", "status"}});
  if (!status) return Failure(status.error());
  if (member_is_true(*status, "control")) return {};
  if (!call_desktop({{"type", "control"}, {"enabled", true}})) set_controller(state, 0);
  return {};
}

HubReply ViewerHub::handle_hub_request(const std::shared_ptr<ViewerLease>& lease,
                                       std::span<const std::uint8_t> request) {
  auto read = json::parse_value(request);
  if (!read) return Failure(read.error());
  const nlohmann::json parsed = std::move(*read);
  std::string type;
  if (const auto it = parsed.find("type");
      parsed.is_object() && it != parsed.end() && it->is_string()) {
    type = it->get<std::string>();
  }
  auto guard = state_.lock();
  if (!guard) return Failure("共享桌面锁不可用");
  HubState& state = **guard;
  const std::uint64_t id = lease->connection_id();
  const auto viewer = state.viewers.find(id);
  if (viewer == state.viewers.end()) return Failure("连接已关闭");
  if (type == "frame") return frame(state, request);
  auto reply = other_request(state, id, viewer->second, type, parsed, request);
  if (!reply) return Failure(std::move(reply.error()));
  return sync::SharedBuffer(std::move(*reply));
}

std::expected<Bytes, std::string> ViewerHub::other_request(HubState& state, std::uint64_t id,
                                                           ViewerEntry& viewer,
                                                           std::string_view type,
                                                           const nlohmann::json& parsed,
                                                           std::span<const std::uint8_t> request) {
  if (is_input(type)) {
    if (state.controller != id) return Failure("控制权已移交，请重新开启控制");
    auto reply = call_desktop(parsed);
    if (!reply) return Failure(reply.error());
    return json::write_bytes(*reply);
  }
  if (type == "begin") return begin(state);
  if (type == "video_packet") return video_packet(state, viewer, request);
  if (type == "stream") return stream(state, id, parsed);
  if (type == "status") return status(state, id, parsed);
  if (type == "control") return control(state, id, parsed);
  if (type == "release") {
    if (state.controller == id) {
      if (auto released = call_desktop(parsed); !released) return Failure(released.error());
    }
    return ok_reply();
  }
  return Failure("未知桌面请求");
}

std::expected<Bytes, std::string> ViewerHub::begin(HubState& state) {
  if (state.began) return ok_reply();
  if (auto begun = call_desktop({{"type", "begin"}}); !begun) {
    (void)call_desktop({{"type", "end"}});
    return Failure(begun.error());
  }
  state.began = true;
  return ok_reply();
}

// The cached picture is shared, never copied: nobody can change it once it is cached, and the
// cache slot itself changes only under the hub lock.
HubReply ViewerHub::frame(HubState& state, std::span<const std::uint8_t> request) {
  if (state.jpeg_cache && state.jpeg_cache_at &&
      platform::saturating_elapsed(*state.jpeg_cache_at, clock_->monotonic_now()) <
          kJpegCacheMaxAge) {
    return *state.jpeg_cache;
  }
  auto picture = pass_shared(request);
  if (!picture) return Failure(picture.error());
  if (picture->size() > kMaxFrameBytes) return Failure("画面数据过大");
  // Aged from its arrival: a slow fetch must not shorten the time the picture is reused.
  state.jpeg_cache = std::move(*picture);
  state.jpeg_cache_at = clock_->monotonic_now();
  return *state.jpeg_cache;
}

std::expected<Bytes, std::string> ViewerHub::video_packet(HubState& state, ViewerEntry& viewer,
                                                          std::span<const std::uint8_t> request) {
  if (auto replayed = replay_next_packet(state.replay, viewer.cursor)) return std::move(*replayed);
  auto packet = pass_bytes(request);
  if (!packet) return Failure(packet.error());
  if (!packet->empty()) {
    if (auto published = publish_video_packet(state.replay, std::move(*packet)); !published) {
      return Failure(published.error());
    }
  }
  if (auto replayed = replay_next_packet(state.replay, viewer.cursor)) return std::move(*replayed);
  return Bytes{};
}

std::expected<Bytes, std::string> ViewerHub::stream(HubState& state, std::uint64_t id,
                                                    const nlohmann::json& request) {
  const auto format = request.find("format");
  const bool valid = format != request.end() && format->is_string() &&
                     (*format == "jpeg" || *format == "hevc-fmp4");
  if (!valid) return Failure("不支持的画面格式");
  const bool hevc = *format == "hevc-fmp4";
  if (hevc && !state.hevc_active) {
    if (auto switched = switch_hub_stream(state, true); !switched) return Failure(switched.error());
  }
  ViewerEntry& viewer = state.viewers.at(id);
  viewer.wants_hevc = hevc;
  viewer.cursor.reset();
  if (state.hevc_active && !any_viewer_wants_hevc(state)) {
    if (auto switched = switch_hub_stream(state, false); !switched)
      return Failure(switched.error());
  }
  return ok_reply();
}

std::expected<Bytes, std::string> ViewerHub::status(HubState& state, std::uint64_t id,
                                                    const nlohmann::json& request) {
  auto reply = call_desktop(request);
  if (!reply) return Failure(reply.error());
  // The hub adds its members to the status object; anything else is no status at all.
  if (!reply->is_object()) return Failure("桌面后台响应无效");
  // A viewer that sees the stream gone takes the next packet only if it is a reset. Packets of
  // the lost stream still in the ring would end such a viewer's session, and a new viewer would
  // start from the lost screen's keyframe: the stream's generation ends here for every viewer.
  if (state.hevc_active && !status_shows_stream(*reply)) drop_replay(state);
  if (state.controller != 0 && !status_allows_control(*reply)) {
    set_controller(state, 0);
    if (auto off = call_desktop(kControlOff); !off) return Failure(off.error());
  }
  (*reply)["control"] = state.controller == id;
  (*reply)["viewers"] = static_cast<std::uint64_t>(state.viewers.size());
  (*reply)["controllerActive"] = state.controller != 0;
  return json::write_bytes(*reply);
}

std::expected<Bytes, std::string> ViewerHub::control(HubState& state, std::uint64_t id,
                                                     const nlohmann::json& request) {
  const bool enable = member_is_true(request, "enabled");
  if (enable && state.controller == id) {
    if (auto again = call_desktop(request); !again) return Failure(again.error());
    return ok_reply();
  }
  if (enable) {
    set_controller(state, 0);
    if (auto off = call_desktop(kControlOff); !off) return Failure(off.error());
    if (auto on = call_desktop(request); !on) {
      (void)call_desktop(kControlOff);
      return Failure(on.error());
    }
    set_controller(state, id);
    return ok_reply();
  }
  if (state.controller == id) {
    set_controller(state, 0);
    if (auto off = call_desktop(request); !off) return Failure(off.error());
  }
  return ok_reply();
}

// The lease may go while its dropper holds the hub lock, so the release never runs inline. When
// the executor refuses (the server is stopping), the hub's own thread takes it; that thread is
// joined before the hub's members go, which is why it may hold the hub by plain pointer.
void ViewerHub::post_release(std::uint64_t connection_id, std::shared_ptr<ReleaseSignal> released) {
  try {
    cleanup_([hub = shared_from_this(), connection_id, released] {
      hub->run_release(connection_id, *released);
    });
    return;
  } catch (...) {
    platform::write_diagnostic_line("Orvo viewer release moved to the hub's thread: " +
                                    sync::describe_current_exception());
  }
  try {
    std::call_once(release_thread_started_, [this] { release_thread_.emplace(1, "hub-release"); });
    release_thread_->post([this, connection_id, released = std::move(released)] {
      run_release(connection_id, *released);
    });
  } catch (...) {
    platform::write_diagnostic_line("Orvo viewer release lost: " +
                                    sync::describe_current_exception());
  }
}

// Whatever the desktop service throws, the viewer counts as released and its waiters go on.
void ViewerHub::run_release(std::uint64_t connection_id, ReleaseSignal& released) {
  (void)sync::run_guarded("Orvo viewer release", [&] { release_viewer(connection_id); });
  released.complete();
}

void ViewerHub::release_viewer(std::uint64_t connection_id) {
  const bool last_viewer = --registered_ == 0;
  auto guard = state_.lock();
  if (!guard) {
    release_without_state(last_viewer);
    return;
  }
  HubState& state = **guard;
  state.viewers.erase(connection_id);
  if (state.controller == connection_id) {
    set_controller(state, 0);
    if (auto off = call_desktop(kControlOff); !off) {
      platform::write_diagnostic_line("Orvo control cleanup: " + off.error());
    }
  }
  if (!state.viewers.empty()) {
    if (state.hevc_active && !any_viewer_wants_hevc(state)) {
      if (auto switched = switch_hub_stream(state, false); !switched) {
        platform::write_diagnostic_line("Orvo stream cleanup: " + switched.error());
      }
    }
    return;
  }
  if (!state.began) return;
  if (auto ended = call_desktop({{"type", "end"}}); !ended) {
    platform::write_diagnostic_line("Orvo cleanup: " + ended.error());
  }
  state.began = false;
  state.hevc_active = false;
  drop_media(state);
}

// A failed request made the hub state unusable. Whatever it says, the desktop must not stay
// controlled with keys held, nor keep capturing after the last viewer left.
void ViewerHub::release_without_state(bool last_viewer) {
  controller_watch_.send(0);
  if (auto off = call_desktop(kControlOff); !off) {
    platform::write_diagnostic_line("Orvo control cleanup: " + off.error());
  }
  if (!last_viewer) return;
  if (auto ended = call_desktop({{"type", "end"}}); !ended) {
    platform::write_diagnostic_line("Orvo cleanup: " + ended.error());
  }
}

}  // namespace orvo::viewer_hub
