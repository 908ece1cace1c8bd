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

// A password that wipes its buffer, whole capacity, when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&&) = delete;
  SecretText(const SecretText&) = delete;
  ~SecretText() { wipe(); }
  const std::string& text() const { return text_; }

 private:
  void wipe() { platform::secure_wipe(text_); }
  std::string text_;
};

// The body of a login: {"password": text} or ["text"].
struct LoginBody {
  SecretText password;
};

// The standard JSON body reader: content type, the body limit, syntax, then the record. Its
// refusals are plain text with the statuses 415, 413, 400 and 422.
Task<std::expected<LoginBody, Response>> read_login_body(HttpRequest& request);

Task<Response> post_login(ServerState& state, HttpRequest& request);
Response post_logout(ServerState& state, HttpRequest& request);

}  // namespace orvo::server
