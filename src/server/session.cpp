#include "server/session.h"

#include <algorithm>
#include <cctype>

#include "json/json_writer.h"
#include "server/responses.h"

namespace orvo::server {
namespace {

constexpr std::string_view kIdentityPrefix = "Orvo recovery identity v1";
constexpr std::size_t kTokenLength = 64;

bool is_token_text(std::string_view value) {
  return value.size() == kTokenLength && std::ranges::all_of(value, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::string session_id(std::string_view host_instance, std::string_view token) {
  platform::Sha256 hash;
  hash.update(kIdentityPrefix);
  hash.update(host_instance);
  hash.update(token);
  return platform::hex_lower(hash.finish());
}

}  // namespace

std::optional<std::string> parse_session_cookie(const RequestMessage& message) {
  const auto headers = message.equal_range(http::field::cookie);
  for (auto it = headers.first; it != headers.second; ++it) {
    if (!is_visible_ascii(std::string_view(it->value().data(), it->value().size())))
      return std::nullopt;
  }
  std::optional<std::string> found;
  for (auto it = headers.first; it != headers.second; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (true) {
      const auto semicolon = rest.find(';');
      const std::string_view piece = trim_blanks(rest.substr(0, semicolon));
      if (const auto equals = piece.find('='); equals != std::string_view::npos) {
        if (piece.substr(0, equals) == kSessionCookieName) {
          const std::string_view value = piece.substr(equals + 1);
          if (found || !is_token_text(value)) return std::nullopt;
          found = std::string(value);
        }
      }
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return found;
}

bool session_live(const AuthState& auth, std::string_view token, platform::MonotonicInstant now) {
  const auto it = auth.sessions.find(std::string(token));
  return it != auth.sessions.end() && now < it->second;
}

std::optional<std::string> session_token(ServerState& state, const RequestMessage& message) {
  if (state.dev_no_auth) return state.dev_token;
  auto token = parse_session_cookie(message);
  if (!token) return std::nullopt;
  return is_session_valid(state, *token) ? token : std::nullopt;
}

bool is_session_valid(ServerState& state, std::string_view token) {
  if (state.dev_no_auth) return true;
  auto auth = state.auth.lock();
  if (!auth) return false;
  return session_live(**auth, token, state.clock->monotonic_now());
}

bool is_same_origin(const RequestMessage& message) {
  const auto host = first_header(message, "host");
  const auto origin = first_header(message, "origin");
  if (!host || !origin || !is_visible_ascii(*host) || !is_visible_ascii(*origin)) return false;
  return *origin == "http://" + std::string(*host);
}

nlohmann::json session_identity(std::string_view host_instance, std::string_view token) {
  return {{"build", kBuildLabel},
          {"hostInstance", host_instance},
          {"sessionId", session_id(host_instance, token)}};
}

std::size_t viewer_count(const ServerState& state) {
  return state.hub->viewer_count();
}

Response get_session(ServerState& state, HttpRequest& request) {
  const auto token = session_token(state, request.message());
  if (!token) return json_error(401, "请先登录");
  // The route browsers poll most: written straight, keys in byte order as a map would have them.
  std::string body = "{\"build\":";
  json::append_string(body, kBuildLabel);
  body += ",\"busy\":";
  body += state.viewer_slots.available() == 0 ? "true" : "false";
  body += ",\"hostInstance\":";
  json::append_string(body, state.host_instance);
  body += ",\"ok\":true,\"sessionId\":\"";
  body += session_id(state.host_instance, *token);
  body += "\",\"viewers\":";
  body += std::to_string(viewer_count(state));
  body += '}';
  return json_reply(std::move(body));
}

}  // namespace orvo::server
