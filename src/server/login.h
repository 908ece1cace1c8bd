// POST /api/login and POST /api/logout: the JSON body reader, the attempt limits, the password
// check against the salted digest and the cookie sessions.
#pragma once

#include <expected>
#include <string>

#include "platform/secure_wipe.h"
#include "server/asio.h"
#include "server/http_request.h"
#include "server/server_state.h"

namespace orvo::server {

inline constexpr std::size_t kRequestBodyLimit = 8192;
inline constexpr std::chrono::seconds kLoginWindow{60};
inline constexpr std::size_t kMaxAttemptsTotal = 30;
inline constexpr std::size_t kMaxAttemptsPerIp = 5;
inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::chrono::seconds kSessionLifetime{28'800};

// The body of a login: {"password": text} or ["text"].
struct LoginBody {
  platform::SecretString password;
};

// The standard JSON body reader: content type, the body limit, syntax, then the record. Its
// refusals are plain text with the statuses 415, 413, 400 and 422.
Task<std::expected<LoginBody, Response>> read_login_body(HttpRequest& request);

Task<Response> post_login(ServerState& state, HttpRequest& request);
Response post_logout(ServerState& state, HttpRequest& request);

}  // namespace orvo::server
