#include "server/responses.h"

#include <array>
#include <utility>

#include "json/json_writer.h"

namespace orvo::server {
namespace {

struct Header {
  std::string_view name;
  std::string_view value;
};

constexpr std::array<Header, 6> kSecurityHeaders{{
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
    {"content-security-policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
     "media-src 'self' blob:; connect-src 'self'; font-src 'self'; base-uri 'none'; "
     "form-action 'self'; frame-ancestors 'none'"},
}};

}  // namespace

Response reply_with_body(unsigned status, std::string_view content_type, std::string body) {
  Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_error(unsigned status, std::string_view text) {
  std::string body = "{\"error\":";
  json::append_string(body, text);
  body += '}';
  return reply_with_body(status, "application/json", std::move(body));
}

Response json_reply(std::string body, unsigned status) {
  return reply_with_body(status, "application/json", std::move(body));
}

Response plain_text(unsigned status, std::string_view text) {
  return reply_with_body(status, "text/plain; charset=utf-8", std::string(text));
}

void stamp_security_headers(Response& response) {
  for (const Header& header : kSecurityHeaders)
    response.set(header.name, header.value);
}

}  // namespace orvo::server
