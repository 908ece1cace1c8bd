#include "server/viewer_control.h"

#include <string>
#include <utility>

namespace orvo::server {
namespace {

constexpr ControlRefusal kGenerationStale{"video-generation-stale", "视频代次已变化，等待新画面"};
constexpr ControlRefusal kVideoNotReady{"video-not-ready", "请先等待第一帧画面"};
constexpr std::string_view kNativeControlDenied = "native-control-denied";
constexpr std::string_view kControlTakenOver = "control-taken-over";
constexpr std::string_view kTakenOverText = "其他连接已接管控制，你仍可继续观看";
constexpr std::string_view kLeaseExpired = "video-lease-expired";
constexpr std::string_view kLeaseExpiredText = "视频未继续显示，已停止控制";
constexpr std::string_view kEnableControlFirst = "请先启用控制";

bool member_is_true(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The desktop request, and the start of every control message to the browser: what else a
// message carries depends on why it is sent.
nlohmann::json control_message(bool enabled) {
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "control";
  message["enabled"] = enabled;
  return message;
}

nlohmann::json control_answer(const Control& request, std::uint32_t current_generation) {
  nlohmann::json answer = control_message(false);
  answer["currentGeneration"] = current_generation;
  if (request.request_id) answer["requestId"] = *request.request_id;
  if (request.generation) answer["generation"] = *request.generation;
  return answer;
}

void refuse(nlohmann::json& answer, std::string_view code, std::string_view text,
            bool recoverable) {
  answer["enabled"] = false;
  answer["errorCode"] = code;
  answer["error"] = text;
  answer["recoverable"] = recoverable;
}

// Asks the desktop for the control the browser wants. When the desktop refuses, control is
// turned off there as well, so that desktop and session agree that nobody here controls.
Task<Step> ask_desktop_for_control(SessionContext& context, const Control& request,
                                   nlohmann::json& answer) {
  ViewerSession& session = context.session;
  auto changed = co_await context.desktop_json(control_message(request.enabled));
  if (changed) {
    session.controlling = request.enabled;
    if (request.enabled) session.control_claimed = true;
    answer["enabled"] = request.enabled;
    co_return go_on();
  }
  session.controlling = false;
  if (auto off = co_await desktop_control_off(context); !off) co_return off;
  refuse(answer, kNativeControlDenied, changed.error(), false);
  co_return go_on();
}

// The desktop refused an input: it no longer takes this viewer's input, so the session stops
// claiming control and says why.
Task<Step> give_up_after_refused_input(SessionContext& context, std::string refusal) {
  context.session.controlling = false;
  if (auto off = co_await desktop_control_off(context); !off) co_return off;
  nlohmann::json notice = control_message(false);
  notice["error"] = std::move(refusal);
  co_return co_await send_or_end(context, notice);
}

Task<Step> refuse_input(SessionContext& context) {
  nlohmann::json refusal = nlohmann::json::object();
  refusal["type"] = "input_error";
  refusal["message"] = kEnableControlFirst;
  co_return co_await send_or_end(context, refusal);
}

}  // namespace

bool status_shows_capture(const nlohmann::json& status) {
  return member_is_true(status, "ready") && member_is_true(status, "capture");
}

std::optional<ControlRefusal> refusal_before_desktop(const ViewerSession& session,
                                                     const Control& request) {
  if (!request.enabled) return std::nullopt;
  if (request.generation && (session.stream_mode != StreamFormat::hevc_fmp4 ||
                             *request.generation != session.video_generation))
    return kGenerationStale;
  if (!session.video_confirmed) return kVideoNotReady;
  return std::nullopt;
}

bool video_lease_holds(std::optional<platform::MonotonicInstant> confirmed_at,
                       platform::MonotonicInstant now) {
  return confirmed_at && platform::saturating_elapsed(*confirmed_at, now) <= kVideoLease;
}

Task<Step> desktop_control_off(SessionContext& context) {
  auto off = co_await context.desktop_json(control_message(false));
  if (!off) co_return end_with(std::move(off.error()));
  co_return go_on();
}

Task<Step> drop_control(SessionContext& context) {
  context.session.controlling = false;
  if (auto off = co_await desktop_control_off(context); !off) co_return off;
  co_return co_await send_or_end(context, control_message(false));
}

Task<Step> handle_control(SessionContext& context, const Control& request) {
  nlohmann::json answer = control_answer(request, context.session.video_generation);
  if (const auto refusal = refusal_before_desktop(context.session, request)) {
    refuse(answer, refusal->code, refusal->text, true);
    co_return co_await send_or_end(context, answer);
  }
  if (auto asked = co_await ask_desktop_for_control(context, request, answer); !asked)
    co_return asked;
  co_return co_await send_or_end(context, answer);
}

Task<Step> handle_video_ready(SessionContext& context, std::uint32_t generation) {
  ViewerSession& session = context.session;
  // A confirmation of an older generation, or of a stream not yet begun, proves nothing.
  const bool current = session.stream_mode == StreamFormat::hevc_fmp4 && session.init_delivered &&
                       generation == session.video_generation;
  if (!current) co_return go_on();
  nlohmann::json request = nlohmann::json::object();
  request["type"] = "status";
  auto status = co_await context.desktop_json(request);
  if (!status) co_return end_with(std::move(status.error()));
  if (status_shows_capture(*status)) {
    session.video_confirmed = true;
    session.video_confirmed_at = context.now();
  }
  co_return go_on();
}

Task<Step> handle_input(SessionContext& context, const ClientMessage& message) {
  if (!context.session.controlling) co_return co_await refuse_input(context);
  auto request = input_serialize_error(serialize_client_message(message));
  if (!request) co_return end_with(std::move(request.error()));
  auto injected = co_await context.desktop_json(*request);
  if (injected) co_return go_on();
  co_return co_await give_up_after_refused_input(context, std::move(injected.error()));
}

Task<Step> check_video_lease(SessionContext& context) {
  ViewerSession& session = context.session;
  // A JPEG viewer confirms with every picture; only HEVC video needs the browser's word.
  if (session.stream_mode != StreamFormat::hevc_fmp4 || !session.video_confirmed) co_return go_on();
  if (video_lease_holds(session.video_confirmed_at, context.now())) co_return go_on();
  session.video_confirmed = false;
  session.controlling = false;
  if (auto off = co_await desktop_control_off(context); !off) co_return off;
  nlohmann::json notice = control_message(false);
  notice["error"] = kLeaseExpiredText;
  notice["reason"] = kLeaseExpired;
  co_return co_await send_or_end(context, notice);
}

Task<Step> check_takeover(SessionContext& context) {
  ViewerSession& session = context.session;
  // Marks the change seen here too, so that a caller that has not cannot wake on it again.
  const std::uint64_t controller = session.controller_rx.borrow_and_update();
  if (controller == context.connection_id()) co_return go_on();
  // A viewer that let control go hears only of another viewer taking it, not of nobody holding
  // it; one that never controlled hears nothing.
  if (!session.controlling && (!session.control_claimed || controller == 0)) co_return go_on();
  session.controlling = false;
  session.control_claimed = false;
  // The hub has already moved control, so the desktop needs no word from this session.
  nlohmann::json notice = control_message(false);
  notice["error"] = kTakenOverText;
  notice["errorCode"] = kControlTakenOver;
  notice["reason"] = kControlTakenOver;
  notice["recoverable"] = false;
  co_return co_await send_or_end(context, notice);
}

}  // namespace orvo::server
