#include "server/viewer_delivery.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "json/json_writer.h"
#include "platform/diagnostics.h"
#include "server/session.h"
#include "server/viewer_control.h"
#include "viewer_hub/video_packet.h"

namespace orvo::server {
namespace {

using Instant = platform::MonotonicInstant;

constexpr std::string_view kGenerationsExhausted = "视频代次已耗尽，请重新连接";
constexpr std::string_view kMissingInitSegment = "HEVC 视频缺少初始化分片";
constexpr std::string_view kPictureTooLarge = "画面数据过大";
constexpr std::string_view kHeaderUnreadable = "视频包头无效";

nlohmann::json notice_with_status(std::string_view type, nlohmann::json status) {
  nlohmann::json notice = nlohmann::json::object();
  notice["type"] = type;
  notice["status"] = std::move(status);
  return notice;
}

// What is left of `gap` since the last pull started; zero when it is already over.
std::chrono::nanoseconds remaining_gap(std::chrono::nanoseconds gap, Instant last_pull,
                                       Instant now) {
  return std::max(gap - platform::saturating_elapsed(last_pull, now), std::chrono::nanoseconds{0});
}

// A reply came back while the server was stopping or the login ended: nothing is worth sending.
bool reply_still_wanted(SessionContext& context) {
  return !context.shutting_down() && is_session_valid(context.state, context.token);
}

// The HEVC pause keeps a session from asking the hub more often than every few milliseconds;
// it is short enough that it need not watch for shutdown.
Task<bool> wait_poll_gap(SessionContext& context) {
  const auto pause = remaining_gap(kHevcPollGap, context.session.last_media_pull, context.now());
  if (pause == std::chrono::nanoseconds{0}) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  // Only a session being torn down cancels the timer.
  co_return !error;
}

// The JPEG pause keeps a session at the server's frame rate and at most 20 pictures a second.
Task<Pace> wait_picture_gap(SessionContext& context) {
  const auto gap =
      std::max<std::chrono::nanoseconds>(context.state.frame_interval, kJpegMinFrameGap);
  const auto pause = remaining_gap(gap, context.session.last_media_pull, context.now());
  if (pause == std::chrono::nanoseconds{0}) co_return Pace::paced;
  // The session's clock only measures the gap; the wait itself runs on the real one.
  const auto deadline = std::chrono::steady_clock::now() + pause;
  co_return co_await pace_or_shutdown(deadline, context.shutdown,
                                      [&context] { return context.coin(); });
}

// The stream is gone for this viewer (the capture stopped): only a reset packet may follow, and
// the video must be confirmed again before control.
void forget_video(ViewerSession& session) {
  session.video_confirmed = false;
  session.video_confirmed_at.reset();
  session.init_delivered = false;
}

Task<Step> answer_empty_video_pull(SessionContext& context) {
  ViewerSession& session = context.session;
  session.delivery.empty_polls = saturating_increment(session.delivery.empty_polls);
  auto status = co_await context.desktop_json(message_of_type("status"));
  if (!status) co_return end_with(std::move(status.error()));
  if (!status_shows_capture(*status)) {
    forget_video(session);
    if (session.controlling) {
      if (auto dropped = co_await drop_control(context); !dropped) co_return dropped;
    }
  }
  const nlohmann::json notice = notice_with_status("video_wait", std::move(*status));
  co_return co_await send_or_end(context, notice);
}

// A reset packet opens a new generation: whatever the viewer showed or controlled belonged to
// the old one, so control goes off at the desktop too, whatever this session believed.
Task<Step> open_generation(SessionContext& context) {
  ViewerSession& session = context.session;
  if (session.video_generation == std::numeric_limits<std::uint32_t>::max())
    co_return end_with(std::string(kGenerationsExhausted));
  ++session.video_generation;
  session.video_confirmed = false;
  session.video_confirmed_at.reset();
  session.controlling = false;
  co_return co_await desktop_control_off(context);
}

Task<Step> deliver_video_packet(SessionContext& context,
                                const viewer_hub::ParsedVideoPacket& packet) {
  ViewerSession& session = context.session;
  const bool reset = packet.header.reset;
  if (reset) {
    if (auto opened = co_await open_generation(context); !opened) co_return opened;
  } else if (!session.init_delivered) {
    co_return end_with(std::string(kMissingInitSegment));
  }

  auto message = video_message(packet.header, session.video_generation);
  if (!message) co_return end_with(std::move(message.error()));
  if (reset) {
    (*message)["deliveryDiagnostics"] = delivery_diagnostics(session.delivery, packet.fmp4.size());
    platform::write_diagnostic_line(video_reset_line(*message));
  }

  const Instant send_start = context.now();
  const bool header_sent = co_await context.send(*message);
  if (!header_sent) co_return end_quietly();
  const bool bytes_sent =
      co_await send_binary_message(context.socket, context.state.clock, packet.fmp4);
  if (!bytes_sent) co_return end_quietly();
  session.delivery.last_send_ms = platform::elapsed_ms(send_start, context.now());
  session.delivery.packets_delivered = saturating_increment(session.delivery.packets_delivered);
  session.init_delivered = true;
  co_return go_on();
}

Task<Step> pull_video_packet(SessionContext& context) {
  ViewerSession& session = context.session;
  const Instant arrived = context.now();
  session.delivery.request_gap_ms =
      elapsed_ms_since(session.last_frame_request, arrived).value_or(0.0);
  session.last_frame_request = arrived;

  const bool paused = co_await wait_poll_gap(context);
  if (!paused) co_return end_quietly();
  const Instant pull_start = context.now();
  session.last_media_pull = pull_start;
  auto reply = co_await context.desktop_bytes(message_of_type("video_packet"));
  if (!reply) co_return end_with(std::move(reply.error()));
  session.delivery.backend_ms = platform::elapsed_ms(pull_start, context.now());
  if (!reply_still_wanted(context)) co_return end_quietly();

  if (reply->empty()) co_return co_await answer_empty_video_pull(context);
  // The packet's bytes stay in `reply`, which outlives the delivery of the view into them.
  auto packet = viewer_hub::parse_video_packet(*reply);
  if (!packet) co_return end_with(std::move(packet.error()));
  co_return co_await deliver_video_packet(context, *packet);
}

Task<Step> answer_missing_picture(SessionContext& context) {
  ViewerSession& session = context.session;
  session.video_confirmed = false;
  if (session.controlling) {
    if (auto dropped = co_await drop_control(context); !dropped) co_return dropped;
  }
  auto status = co_await context.desktop_json(message_of_type("status"));
  if (!status) co_return end_with(std::move(status.error()));
  const nlohmann::json notice = notice_with_status("waiting", std::move(*status));
  co_return co_await send_or_end(context, notice);
}

Task<Step> pull_picture(SessionContext& context) {
  ViewerSession& session = context.session;
  const Pace paced = co_await wait_picture_gap(context);
  if (paced == Pace::shutdown) co_return end_quietly();
  session.last_media_pull = context.now();
  auto reply = co_await context.desktop_bytes(message_of_type("frame"));
  if (!reply) co_return end_with(std::move(reply.error()));
  if (!reply_still_wanted(context)) co_return end_quietly();
  if (reply->size() > kMaxFrameBytes) co_return end_with(std::string(kPictureTooLarge));
  if (reply->empty()) co_return co_await answer_missing_picture(context);

  const bool sent = co_await send_binary_message(context.socket, context.state.clock, *reply);
  if (!sent) co_return end_quietly();
  session.video_confirmed = true;
  co_return go_on();
}

}  // namespace

std::expected<nlohmann::json, std::string> video_message(const hevc_engine::VideoHeader& header,
                                                         std::uint32_t generation) {
  // Read back from the header's own writer, so the message carries exactly the members the
  // packet does; as a map it writes them in byte order.
  nlohmann::json message = nlohmann::json::parse(hevc_engine::write_video_header_record(header),
                                                 nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::unexpected(std::string(kHeaderUnreadable));
  message["type"] = "video";
  message["generation"] = generation;
  if (!header.media_epoch && header.diagnostics)
    message["mediaEpoch"] = header.diagnostics->media_epoch;
  return message;
}

nlohmann::json delivery_diagnostics(const DeliveryStats& stats, std::size_t packet_bytes) {
  nlohmann::json diagnostics = delivery_stats_json(stats);
  diagnostics["packetBytes"] = static_cast<std::uint64_t>(packet_bytes);
  return diagnostics;
}

std::string video_reset_line(const nlohmann::json& message) {
  const auto member = [&message](std::string_view key) {
    const auto found = message.find(key);
    return found == message.end() ? nlohmann::json(nullptr) : *found;
  };
  std::string line = "ORVO_VIDEO_RESET generation=";
  json::append(line, member("generation"));
  line += " diagnostics=";
  json::append(line, member("diagnostics"));
  line += " delivery=";
  json::append(line, member("deliveryDiagnostics"));
  return line;
}

Task<Step> handle_frame(SessionContext& context) {
  if (context.session.stream_mode == StreamFormat::hevc_fmp4)
    co_return co_await pull_video_packet(context);
  co_return co_await pull_picture(context);
}

Task<Step> handle_stream(SessionContext& context, StreamFormat format) {
  ViewerSession& session = context.session;
  // What was shown or controlled belonged to the old stream; the generation count goes on.
  session.controlling = false;
  forget_video(session);
  if (auto off = co_await desktop_control_off(context); !off) co_return off;

  nlohmann::json request = message_of_type("stream");
  request["format"] = serialize_stream_format(format);
  auto switched = co_await context.desktop_json(request);
  if (!switched) co_return end_with(std::move(switched.error()));
  session.stream_mode = format;

  nlohmann::json answer = nlohmann::json::object();
  answer["type"] = "stream";
  answer["format"] = serialize_stream_format(session.stream_mode);
  co_return co_await send_or_end(context, answer);
}

}  // namespace orvo::server
