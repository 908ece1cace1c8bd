#include "server/login.h"

#include <array>

#include "json/strict_reader.h"
#include "server/responses.h"
#include "server/session.h"

namespace orvo::server {
namespace {

constexpr std::string_view kClearCookie =
    "quillet_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";

constexpr std::array<json::Field, 1> kLoginFields{{{"password"}}};
constexpr json::RecordShape kLoginShape{"struct Login", kLoginFields};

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

std::expected<LoginBody, std::string> read_login_record(const std::string& text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error());
  std::string password;
  std::expected<void, std::string> finished;
  if (auto record = json::Record::open(*node, kLoginShape)) {
    finished = record->read("password", password).finish();
  } else {
    finished = std::unexpected(record.error());
  }
  node->wipe();
  if (!finished) {
    platform::secure_wipe(password);
    return std::unexpected(finished.error());
  }
  return LoginBody{platform::SecretString(std::move(password))};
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

// Keeps the reader's description of the first syntax error and ignores the values: a bad body
// costs no exception and no document.
class SyntaxErrorReader final : public nlohmann::json::json_sax_t {
 public:
  std::optional<std::string> error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::json::exception& failure) override {
    error = failure.what();
    return false;
  }
};

// The reader's own description of the text's first syntax error; none for JSON.
std::optional<std::string> syntax_error(const std::string& text) {
  SyntaxErrorReader reader;
  if (nlohmann::json::sax_parse(text, &reader)) return std::nullopt;
  return reader.error ? std::move(reader.error) : "invalid JSON";
}

// The body's content and syntax are the reader's; the record and the checks are the login's.
struct RawBody {
  std::string text;
  ~RawBody() { platform::secure_wipe(text); }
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
  RawBody raw{std::move(request.message().body())};
  platform::secure_wipe(request.message().body());
  request.wipe_parsed_bytes();
  if (auto error = syntax_error(raw.text)) {
    co_return std::unexpected(
        plain_text(400, "Failed to parse the request body as JSON: " + *error));
  }
  auto body = read_login_record(raw.text);
  if (!body) {
    co_return std::unexpected(plain_text(
        422, "Failed to deserialize the JSON body into the target type: " + body.error()));
  }
  co_return std::move(*body);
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
