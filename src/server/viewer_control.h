// Control from one session's side: many viewers watch, one controls. The hub decides who; the
// session answers "control" requests (refusing them until the browser shows the current video),
// keeps the HEVC video lease, forwards input only while it controls, and tells the browser when
// and why control was lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "server/viewer_session.h"

namespace orvo::server {

// A lease exactly this old still holds.
inline constexpr std::chrono::seconds kVideoLease{3};

// The desktop status shows a running capture: "ready" and "capture" both true.
bool status_shows_capture(const nlohmann::json& status);

// Tells the desktop that control is off; its failure ends the session with the failure's text.
Task<Step> desktop_control_off(SessionContext& context);
// Clears `controlling`, tells the desktop control is off and the browser
// {"type":"control","enabled":false}: an empty pull of a controlling viewer.
Task<Step> drop_control(SessionContext& context);

Task<Step> handle_control(SessionContext& context, const Control& request);
Task<Step> handle_video_ready(SessionContext& context, std::uint32_t generation);
// "pointer", "button", "scroll", "key" and "text".
Task<Step> handle_input(SessionContext& context, const ClientMessage& message);

// Why an enabling "control" is refused before the desktop is asked.
struct ControlRefusal {
  std::string_view code;  // "errorCode"
  std::string_view text;  // "error"
};
// None when the request may go on to the desktop: a request to give control up always may.
std::optional<ControlRefusal> refusal_before_desktop(const ViewerSession& session,
                                                     const Control& request);
// The lease holds while video was confirmed at most kVideoLease ago.
bool video_lease_holds(std::optional<platform::MonotonicInstant> confirmed_at,
                       platform::MonotonicInstant now);

// The third check of every tick: the HEVC video lease.
Task<Step> check_video_lease(SessionContext& context);
// When the hub's controller changes.
Task<Step> check_takeover(SessionContext& context);

}  // namespace orvo::server
