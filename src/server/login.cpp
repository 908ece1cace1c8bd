#include "server/login.h"

#include "server/login_record.h"
#include "server/responses.h"
#include "server/session.h"

namespace orvo::server {
namespace {

constexpr std::string_view kClearCookie =
    "quillet_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";

// application/json, or application/<anything>+json, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string media = ascii_lower(value->substr(0, value->find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
    media.pop_back();
  constexpr std::string_view kApplication = "application/";
  if (!media.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(media).substr(kApplication.size());
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

void prune_attempts(AuthState& auth, AuthState::Instant now) {
  const auto expired = [now](AuthState::Instant at) { return now - at >= kLoginWindow; };
  while (!auth.attempts.empty() && expired(auth.attempts.front()))
    auth.attempts.pop_front();
  for (auto it = auth.ip_attempts.begin(); it != auth.ip_attempts.end();) {
    auto& queue = it->second;
    while (!queue.empty() && expired(queue.front()))
      queue.pop_front();
    it = queue.empty() ? auth.ip_attempts.erase(it) : std::next(it);
  }
}

Response too_many_attempts() {
  Response response = json_error(429, "尝试过于频繁，请 60 秒后重试");
  response.set(http::field::retry_after, "60");
  return response;
}

// Whatever way the body reader ends, the request's bytes (the body, and the connection's buffer
// that it was read into) are zeroed before the answer goes out.
class ReadBytesWiped {
 public:
  explicit ReadBytesWiped(HttpRequest& request) : request_(request) {}
  ~ReadBytesWiped() { request_.wipe_read_bytes(); }
  ReadBytesWiped(const ReadBytesWiped&) = delete;
  ReadBytesWiped& operator=(const ReadBytesWiped&) = delete;

 private:
  HttpRequest& request_;
};

Response login_with_password(ServerState& state, const HttpRequest& request,
                             const LoginBody& body) {
  auto guard = state.auth.lock();
  if (!guard) return json_error(503, "认证暂不可用");
  AuthState& auth = **guard;
  const auto now = state.clock->monotonic_now();
  prune_attempts(auth, now);
  if (auth.attempts.size() >= kMaxAttemptsTotal) return too_many_attempts();
  const asio::ip::address client = request.peer() ? request.peer()->address() : asio::ip::address();
  auto& client_attempts = auth.ip_attempts[client];
  if (client_attempts.size() >= kMaxAttemptsPerIp) return too_many_attempts();
  client_attempts.push_back(now);
  auth.attempts.push_back(now);

  if (!auth.verify_password(body.password)) return json_error(401, "访问密码不正确");
  if (const auto old = parse_session_cookie(request.message())) auth.sessions.erase(*old);
  auto token = auth.create_session(now, *state.random);
  if (!token) return json_error(429, token.error());

  Response response = json_reply(R"({"ok":true})");
  const std::string cookie = std::string(kSessionCookieName) + "=" + *token +
                             "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800";
  if (!is_visible_ascii(cookie)) return json_error(500, "无法创建会话");
  response.set(http::field::set_cookie, cookie);
  return response;
}

}  // namespace

std::expected<std::string, std::string> random_hex_token(platform::RandomSource& random) {
  auto token = platform::random_hex(random, 32);
  if (!token) return std::unexpected("系统随机数不可用");
  return token;
}

platform::Sha256Digest salted_digest(std::string_view salt, std::string_view password) {
  platform::Sha256 hash;
  hash.update(salt);
  hash.update(password);
  return hash.finish();
}

bool AuthState::verify_password(std::string_view candidate) const {
  platform::Sha256Digest digest = salted_digest(salt, candidate);
  const bool equal = platform::constant_time_equal(digest, password_digest);
  platform::secure_wipe(digest);
  return equal;
}

std::expected<std::string, std::string> AuthState::create_session(Instant now,
                                                                  platform::RandomSource& random) {
  std::erase_if(sessions, [now](const auto& entry) { return entry.second <= now; });
  if (sessions.size() >= kMaxSessions)
    return std::unexpected("登录会话过多，请退出旧会话或重启共享");
  auto token = random_hex_token(random);
  if (!token) return token;
  sessions[*token] = now + kSessionLifetime;
  return token;
}

Task<std::expected<LoginBody, Response>> read_login_body(HttpRequest& request) {
  const ReadBytesWiped wiped(request);
  if (!is_json_content_type(first_header(request.message(), "content-type"))) {
    co_return std::unexpected(
        plain_text(415, "Expected request with `Content-Type: application/json`"));
  }
  auto read = co_await request.read_body(kRequestBodyLimit);
  if (!read) {
    co_return std::unexpected(
        plain_text(read.error().too_large ? 413 : 400,
                   "Failed to buffer the request body: " + read.error().reason));
  }
  auto password = read_login_record(request.message().body());
  if (!password) {
    const bool syntax = password.error().kind == LoginRecordFault::Kind::syntax;
    co_return std::unexpected(plain_text(
        syntax ? 400 : 422,
        std::string(syntax ? "Failed to parse the request body as JSON: "
                           : "Failed to deserialize the JSON body into the target type: ") +
            password.error().description));
  }
  co_return LoginBody{std::move(*password)};
}

Task<Response> post_login(ServerState& state, HttpRequest& request) {
  auto body = co_await read_login_body(request);
  if (!body) co_return std::move(body.error());
  if (!is_same_origin(request.message())) co_return json_error(403, "来源不匹配，请从当前地址登录");
  if (state.dev_no_auth) co_return json_reply(R"({"authRequired":false,"ok":true})");
  co_return login_with_password(state, request, *body);
}

Response post_logout(ServerState& state, HttpRequest& request) {
  if (!is_same_origin(request.message())) return json_error(403, "来源不匹配");
  if (const auto token = parse_session_cookie(request.message())) {
    auto auth = state.auth.lock();
    if (!auth) return json_error(503, "认证暂不可用");
    (*auth)->sessions.erase(*token);
  }
  Response response = json_reply(R"({"ok":true})");
  response.set(http::field::set_cookie, kClearCookie);
  return response;
}

}  // namespace orvo::server
