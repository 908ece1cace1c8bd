// The request side of login: the session cookie, whether its session is alive, the same-origin
// test of state-changing routes, the identity a browser recognises a server by, and the route
// GET /api/session.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/asio.h"
#include "server/build_label.h"
#include "server/http_request.h"
#include "server/server_state.h"

namespace orvo::server {

inline constexpr std::string_view kSessionCookieName = "quillet_session";

// The one well-formed `quillet_session` cookie of the request (64 hex digits), or none.
std::optional<std::string> parse_session_cookie(const RequestMessage& message);
bool session_live(const AuthState& auth, std::string_view token, platform::MonotonicInstant now);
// The token of the request's live session; the development token in development mode.
std::optional<std::string> session_token(ServerState& state, const RequestMessage& message);
// "origin" is exactly "http://" followed by "host".
bool is_same_origin(const RequestMessage& message);
// {"build", "hostInstance", "sessionId"}.
nlohmann::json session_identity(std::string_view host_instance, std::string_view token);
std::size_t viewer_count(const ServerState& state);
// The viewer session's periodic check: the token still names a live session.
bool is_session_valid(ServerState& state, std::string_view token);

Response get_session(ServerState& state, HttpRequest& request);

}  // namespace orvo::server
