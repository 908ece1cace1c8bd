// The life of one viewer on its WebSocket: the greeting, then one event at a time out of four
// (server shutdown, a new controller, the one-second tick, a browser message), with the
// session's timers, rate limits and the dispatch of browser messages. The session record and the
// context every handler works with are shared with the delivery and control handlers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "server/asio.h"
#include "server/client_message.h"
#include "server/desktop_bridge.h"
#include "server/server_state.h"
#include "server/viewer_socket.h"

namespace orvo::server {

inline constexpr std::chrono::seconds kSessionTick{1};
inline constexpr std::chrono::seconds kClientSilenceLimit{15};
inline constexpr std::chrono::seconds kRateWindow{1};
inline constexpr std::uint32_t kMaxViewerMessagesPerSecond = 480;
inline constexpr std::uint32_t kMaxInputMessagesPerSecond = 240;
inline constexpr std::uint32_t kMaxMediaMessagesPerSecond = 240;
inline constexpr std::chrono::seconds kFormatSwitchWindow{10};
inline constexpr std::uint32_t kMaxFormatSwitches = 4;

// Delivery figures that "ping" answers and reset packets report.
struct DeliveryStats {
  double last_send_ms = 0.0;    // the last delivered video packet, text and binary message
  double backend_ms = 0.0;      // the last "video_packet" request through the hub
  double request_gap_ms = 0.0;  // between the last two "frame" messages in HEVC mode
  std::uint64_t packets_delivered = 0;
  std::uint64_t empty_polls = 0;
};

// {"backendMs", "emptyPolls", "lastSendMs", "packetsDelivered", "requestGapMs"}; a millisecond
// value that is not finite is written as null.
nlohmann::json delivery_stats_json(const DeliveryStats& stats);

using ControllerReceiver = sync::Watch<std::uint64_t>::Receiver;

// The session record; only the session's own task touches it.
struct ViewerSession {
  using Instant = platform::MonotonicInstant;

  ViewerSession(Instant start, ControllerReceiver controller);

  StreamFormat stream_mode = StreamFormat::jpeg;
  bool controlling = false;
  bool control_claimed = false;  // set by every successful enabling, cleared by a take-over
  bool video_confirmed = false;
  std::optional<Instant> video_confirmed_at;  // start of the HEVC video lease
  bool init_delivered = false;  // a packet was delivered since the start or the stream's loss
  std::uint32_t video_generation = 0;
  Instant last_client_message;
  Instant last_media_pull;
  std::optional<Instant> last_frame_request;
  Instant rate_window_start;
  std::uint32_t window_messages = 0;
  std::uint32_t window_input = 0;
  std::uint32_t window_media = 0;
  Instant switch_window_start;
  std::uint32_t window_switches = 0;
  DeliveryStats delivery;
  ControllerReceiver controller_rx;
};

// How handling one event left the session: going on, or ended, quietly (no message) or with
// the text the browser is sent before the close frame.
struct SessionEnd {
  std::optional<std::string> message;
};
using Step = std::expected<void, SessionEnd>;

inline Step go_on() {
  return {};
}
inline Step end_quietly() {
  return std::unexpected(SessionEnd{});
}
inline Step end_with(std::string text) {
  return std::unexpected(SessionEnd{std::move(text)});
}

template <class Count>
Count saturating_increment(Count value) {
  return value == std::numeric_limits<Count>::max() ? value : value + 1;
}

// {"type": type}: the desktop requests that carry nothing else.
nlohmann::json message_of_type(std::string_view type);

// What the handlers of one session work with, lent by the session loop.
struct SessionContext {
  ViewerSocket& socket;
  ServerState& state;
  const std::shared_ptr<viewer_hub::ViewerLease>& lease;
  ShutdownReceiver& shutdown;
  std::string_view token;
  ViewerSession& session;
  std::minstd_rand& random;  // seeded from the server's random source once per session

  platform::MonotonicInstant now() const { return state.clock->monotonic_now(); }
  std::uint64_t connection_id() const { return lease->connection_id(); }

  Task<std::expected<nlohmann::json, std::string>> desktop_json(const nlohmann::json& request);
  Task<DesktopReply> desktop_bytes(const nlohmann::json& request);
  Task<bool> send(const nlohmann::json& message);
  // A coin for waits that must not favour one side.
  bool coin() { return (random() & 1U) != 0; }
  // The server's shutdown value right now (a receiver whose sender is gone reads as stopped).
  bool shutting_down() const;
};

// Sends the message; a send that fails or times out ends the session quietly.
Task<Step> send_or_end(SessionContext& context, const nlohmann::json& message);

// The events a session waits on, and the fair choice among those ready: each turn looks at them
// in cyclic order from a random start, so none has a fixed priority.
enum class SessionEvent : std::uint8_t { shutdown, controller, tick, socket };
inline constexpr std::size_t kSessionEventCount = 4;

std::optional<SessionEvent> pick_ready_event(const std::array<bool, kSessionEventCount>& ready,
                                             std::size_t start);

// Runs the session to its end: none for a quiet end, else the text the connection task sends
// the browser. The lease, socket, receiver and token are lent for the whole run.
Task<std::optional<std::string>> viewer_session_loop(
    ViewerSocket& socket, std::shared_ptr<ViewerInbox> inbox, ServerState& state,
    const std::shared_ptr<viewer_hub::ViewerLease>& lease, ShutdownReceiver& shutdown,
    std::string_view token);

// Wall-clock milliseconds since 1970-01-01 UTC from the system's 100-ns ticks since 1601; 0 for
// a clock before 1970.
std::uint64_t unix_ms_from_wall_ticks(platform::WallTicks ticks);

}  // namespace orvo::server
