#include "server/viewer_session.h"

#include <cmath>

#include "server/session.h"
#include "server/viewer_control.h"
#include "server/viewer_delivery.h"

namespace orvo::server {
namespace {

using Instant = platform::MonotonicInstant;

constexpr std::string_view kLoginEnded = "会话已退出或过期，请重新登录";
constexpr std::string_view kClientSilent = "连接超时，已释放鼠标键盘";
constexpr std::string_view kTooManyMessages = "输入请求过快，已断开连接";
constexpr std::string_view kTooManyMedia = "媒体/会话请求过快，已断开连接";
constexpr std::string_view kBinaryRefused = "客户端只能发送 JSON 控制消息";
constexpr std::string_view kMessageInvalid = "控制消息无效";
constexpr std::string_view kSessionInvalid = "会话已失效";
constexpr std::string_view kSwitchingTooFast = "画面格式切换过快，请重新连接";
constexpr std::string_view kReplyInvalid = "桌面后台响应无效";

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json capabilities() {
  return {{"controlProtocol", 2},
          {"videoPrefetch", 3},
          {"generationEpoch", true},
          {"multiViewer", true},
          {"maxViewers", viewer_hub::kMaxViewers}};
}

std::minstd_rand seeded_engine(platform::RandomSource& random) {
  std::array<std::uint8_t, 4> bytes{};
  std::uint32_t seed = 0;
  if (random.fill(bytes)) {
    for (std::uint8_t byte : bytes)
      seed = (seed << 8) | byte;
  } else {
    // Only the fairness of the waits rests on it, so the clock will do.
    seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return std::minstd_rand(seed == 0 ? 1 : seed);
}

// What the desktop backend offers, asked on a blocking thread: the first ask may probe the
// encoders under the service's lock.
Task<std::expected<std::vector<std::string>, std::string>> stream_formats(
    ServerState& state, const std::shared_ptr<viewer_hub::ViewerLease>& lease) {
  // A local, not a temporary of the co_await expression: GCC 12 destroys such a temporary twice.
  auto job = [lease] { return lease->hub()->backend()->stream_formats(); };
  auto formats = co_await run_blocking(*state.pool, "stream formats", std::move(job));
  if (!formats) co_return std::unexpected(std::string(kDesktopBackendFailed));
  co_return std::move(*formats);
}

// The greeting: begin, the start status, the formats on offer and the hello itself. A result of
// go_on means the hello went out.
Task<Step> greet(ViewerSocket& socket, ServerState& state,
                 const std::shared_ptr<viewer_hub::ViewerLease>& lease, std::string_view token) {
  auto begun = co_await desktop_request_json(state, lease, message_of_type("begin"));
  if (!begun) co_return end_with(std::move(begun.error()));
  auto status = co_await desktop_request_json(state, lease, message_of_type("status"));
  if (!status) co_return end_with(std::move(status.error()));
  auto formats = co_await stream_formats(state, lease);
  if (!formats) co_return end_with(std::move(formats.error()));
  nlohmann::json hello = {{"type", "hello"},
                          {"status", std::move(*status)},
                          {"formats", std::move(*formats)},
                          {"capabilities", capabilities()},
                          {"identity", session_identity(state.host_instance, token)}};
  const bool sent = co_await send_json_message(socket, state.clock, hello);
  if (!sent) co_return end_quietly();
  co_return go_on();
}

// The tick's checks, in their order: the login, the browser's silence, the video lease.
Task<Step> on_tick(SessionContext& context) {
  if (!is_session_valid(context.state, context.token)) co_return end_with(std::string(kLoginEnded));
  const auto silent =
      platform::saturating_elapsed(context.session.last_client_message, context.now());
  if (silent > kClientSilenceLimit) co_return end_with(std::string(kClientSilent));
  co_return co_await check_video_lease(context);
}

// Counts the message in the current window; a new window starts a second after the last began.
Step count_message(ViewerSession& session, Instant now) {
  if (platform::saturating_elapsed(session.rate_window_start, now) >= kRateWindow) {
    session.rate_window_start = now;
    session.window_messages = 1;
    session.window_input = 0;
    session.window_media = 0;
    return go_on();
  }
  session.window_messages = saturating_increment(session.window_messages);
  if (session.window_messages > kMaxViewerMessagesPerSecond)
    return end_with(std::string(kTooManyMessages));
  return go_on();
}

Step count_kind(ViewerSession& session, MessageKind kind) {
  if (kind == MessageKind::input) {
    session.window_input = saturating_increment(session.window_input);
  } else {
    session.window_media = saturating_increment(session.window_media);
  }
  if (session.window_input > kMaxInputMessagesPerSecond)
    return end_with(std::string(kTooManyMessages));
  if (session.window_media > kMaxMediaMessagesPerSecond)
    return end_with(std::string(kTooManyMedia));
  return go_on();
}

// At most four switches in a window; the window restarts with the first switch ten or more
// seconds after it began.
Step count_format_switch(ViewerSession& session, Instant now) {
  if (platform::saturating_elapsed(session.switch_window_start, now) < kFormatSwitchWindow) {
    session.window_switches = saturating_increment(session.window_switches);
    if (session.window_switches > kMaxFormatSwitches)
      return end_with(std::string(kSwitchingTooFast));
    return go_on();
  }
  session.switch_window_start = now;
  session.window_switches = 1;
  return go_on();
}

Task<Step> on_ping(SessionContext& context, const Ping& ping) {
  auto status = co_await context.desktop_json(message_of_type("status"));
  if (!status) co_return end_with(std::move(status.error()));
  if (!status->is_object()) co_return end_with(std::string(kReplyInvalid));
  ViewerSession& session = context.session;
  (*status)["videoGeneration"] = session.video_generation;
  (*status)["mediaDelivery"] = delivery_stats_json(session.delivery);
  const auto control = status->find("control");
  const bool shows_control = control != status->end() && *control == true;
  if (session.controlling && !shows_control) {
    session.controlling = false;
    const nlohmann::json notice = {{"type", "control"}, {"enabled", false}};
    auto told = co_await send_or_end(context, notice);
    if (!told) co_return told;
  }
  nlohmann::json reply = {
      {"type", "status"},
      {"status", std::move(*status)},
      {"clientTime", ping.client_time ? nlohmann::json(*ping.client_time) : nullptr},
      {"serverTime", unix_ms_from_wall_ticks(context.state.clock->wall_now())}};
  co_return co_await send_or_end(context, reply);
}

Task<Step> on_release(SessionContext& context) {
  auto released = co_await context.desktop_json(message_of_type("release"));
  if (!released) co_return end_with(std::move(released.error()));
  co_return go_on();
}

Task<Step> dispatch(SessionContext& context, const ClientMessage& message) {
  if (const auto* stream = std::get_if<Stream>(&message)) {
    if (auto allowed = count_format_switch(context.session, context.now()); !allowed)
      co_return allowed;
    co_return co_await handle_stream(context, stream->format);
  }
  if (std::holds_alternative<Frame>(message)) co_return co_await handle_frame(context);
  if (const auto* ready = std::get_if<VideoReady>(&message))
    co_return co_await handle_video_ready(context, ready->generation);
  if (const auto* ping = std::get_if<Ping>(&message)) co_return co_await on_ping(context, *ping);
  if (const auto* control = std::get_if<Control>(&message))
    co_return co_await handle_control(context, *control);
  if (std::holds_alternative<Release>(message)) co_return co_await on_release(context);
  co_return co_await handle_input(context, message);
}

// One event from the browser, through the rate windows, the reader and the range checks.
Task<Step> on_incoming(SessionContext& context, Incoming incoming) {
  if (incoming.kind == Incoming::Kind::failed) co_return end_quietly();
  ViewerSession& session = context.session;
  const Instant now = context.now();
  session.last_client_message = now;
  if (auto counted = count_message(session, now); !counted) co_return counted;
  switch (incoming.kind) {
    case Incoming::Kind::closed:
    case Incoming::Kind::failed:
      co_return end_quietly();
    case Incoming::Kind::binary:
      co_return end_with(std::string(kBinaryRefused));
    case Incoming::Kind::control_frame:
      co_return go_on();
    case Incoming::Kind::text:
      break;
  }
  auto message = parse_client_message(incoming.text);
  if (!message) co_return end_with(std::string(kMessageInvalid));
  if (auto valid = validate_client_message(*message); !valid)
    co_return end_with(std::move(valid.error()));
  if (auto counted = count_kind(session, message_kind(*message)); !counted) co_return counted;
  if (!is_session_valid(context.state, context.token))
    co_return end_with(std::string(kSessionInvalid));
  co_return co_await dispatch(context, *message);
}

class EventWait {
 public:
  EventWait(SessionContext& context, ViewerInbox& inbox, Instant next_tick)
      : context_(context), inbox_(inbox), next_tick_(next_tick) {}

  std::array<bool, kSessionEventCount> ready() const {
    const auto& shutdown = context_.shutdown;
    return {shutdown.has_changed() || shutdown.sender_gone(),
            context_.session.controller_rx.has_changed(), context_.now() >= next_tick_,
            inbox_.ready()};
  }

  // Sleeps until one of the four may be ready. Every source is told to wake this wait before
  // readiness is checked once more, so that nothing falls between the check and the sleep.
  Task<void> sleep() {
    auto signal = std::make_shared<AsyncSignal>(co_await asio::this_coro::executor);
    const auto wake = [weak = std::weak_ptr(signal)] {
      if (auto alive = weak.lock()) alive->notify();
    };
    context_.shutdown.on_change(wake);
    context_.session.controller_rx.on_change(wake);
    inbox_.set_waiter(signal);
    const auto now_ready = ready();
    if (std::ranges::none_of(now_ready, [](bool flag) { return flag; }))
      co_await signal->wait_until(*context_.state.clock, next_tick_);
    context_.shutdown.on_change({});
    context_.session.controller_rx.on_change({});
    inbox_.set_waiter(nullptr);
  }

 private:
  SessionContext& context_;
  ViewerInbox& inbox_;
  Instant next_tick_;
};

Task<std::optional<std::string>> run_loop(SessionContext& context, ViewerInbox& inbox) {
  Instant next_tick = context.now();
  while (true) {
    EventWait wait(context, inbox, next_tick);
    const auto event = pick_ready_event(wait.ready(), context.random() % kSessionEventCount);
    if (!event) {
      co_await wait.sleep();
      continue;
    }
    Step step = go_on();
    switch (*event) {
      case SessionEvent::shutdown:
        co_return std::nullopt;
      case SessionEvent::controller:
        context.session.controller_rx.borrow_and_update();
        step = co_await check_takeover(context);
        break;
      case SessionEvent::tick:
        next_tick += kSessionTick;
        step = co_await on_tick(context);
        break;
      case SessionEvent::socket:
        if (auto incoming = inbox.take())
          step = co_await on_incoming(context, std::move(*incoming));
        break;
    }
    if (!step) co_return std::move(step.error().message);
  }
}

}  // namespace

nlohmann::json message_of_type(std::string_view type) {
  nlohmann::json message = nlohmann::json::object();
  message["type"] = type;
  return message;
}

// Awaited into a local, never inside a condition: GCC 12 miscompiles a co_await in an if
// condition whose branch co_returns.
Task<Step> send_or_end(SessionContext& context, const nlohmann::json& message) {
  const bool sent = co_await context.send(message);
  if (!sent) co_return end_quietly();
  co_return go_on();
}

nlohmann::json delivery_stats_json(const DeliveryStats& stats) {
  return {{"lastSendMs", finite_or_null(stats.last_send_ms)},
          {"backendMs", finite_or_null(stats.backend_ms)},
          {"requestGapMs", finite_or_null(stats.request_gap_ms)},
          {"packetsDelivered", stats.packets_delivered},
          {"emptyPolls", stats.empty_polls}};
}

ViewerSession::ViewerSession(Instant start, ControllerReceiver controller)
    : last_client_message(start),
      last_media_pull(start),
      rate_window_start(start),
      switch_window_start(start),
      controller_rx(std::move(controller)) {}

Task<std::expected<nlohmann::json, std::string>> SessionContext::desktop_json(
    const nlohmann::json& request) {
  co_return co_await desktop_request_json(state, lease, request);
}

Task<DesktopReply> SessionContext::desktop_bytes(const nlohmann::json& request) {
  co_return co_await desktop_request_bytes(state, lease, request);
}

Task<bool> SessionContext::send(const nlohmann::json& message) {
  co_return co_await send_json_message(socket, state.clock, message);
}

bool SessionContext::shutting_down() const {
  return shutdown.sender_gone() || shutdown.value();
}

std::optional<SessionEvent> pick_ready_event(const std::array<bool, kSessionEventCount>& ready,
                                             std::size_t start) {
  for (std::size_t offset = 0; offset < kSessionEventCount; ++offset) {
    const std::size_t index = (start + offset) % kSessionEventCount;
    if (ready[index]) return static_cast<SessionEvent>(index);
  }
  return std::nullopt;
}

std::uint64_t unix_ms_from_wall_ticks(platform::WallTicks ticks) {
  if (ticks < platform::kTicksFrom1601To1970) return 0;
  return (ticks - platform::kTicksFrom1601To1970) / 10'000;
}

Task<std::optional<std::string>> viewer_session_loop(
    ViewerSocket& socket, std::shared_ptr<ViewerInbox> inbox, ServerState& state,
    const std::shared_ptr<viewer_hub::ViewerLease>& lease, ShutdownReceiver& shutdown,
    std::string_view token) {
  auto greeted = co_await greet(socket, state, lease, token);
  if (!greeted) co_return std::move(greeted.error().message);
  std::minstd_rand random = seeded_engine(*state.random);
  ViewerSession session(state.clock->monotonic_now(), lease->hub()->controller_watch().subscribe());
  SessionContext context{socket, state, lease, shutdown, token, session, random};
  co_return co_await run_loop(context, *inbox);
}

}  // namespace orvo::server
