#include "server/websocket_upgrade.h"

#include <string>

#include "server/http_request.h"
#include "server/responses.h"

namespace orvo::server {
namespace {

std::optional<std::string_view> header(const RequestMessage& message, http::field name) {
  const auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

std::optional<Response> websocket_upgrade_refusal(const RequestMessage& message) {
  if (message.method() != http::verb::get) return plain_text(405, "Request method must be `GET`");
  const auto connection = header(message, http::field::connection);
  if (!connection || ascii_lower(*connection).find("upgrade") == std::string::npos)
    return plain_text(400, "Connection header did not include 'upgrade'");
  const auto upgrade = header(message, http::field::upgrade);
  if (!upgrade || ascii_lower(*upgrade) != "websocket")
    return plain_text(400, "`Upgrade` header did not include 'websocket'");
  if (!header(message, http::field::sec_websocket_key))
    return plain_text(400, "`Sec-WebSocket-Key` header missing");
  if (header(message, http::field::sec_websocket_version) != "13")
    return plain_text(400, "`Sec-WebSocket-Version` header did not include '13'");
  return std::nullopt;
}

}  // namespace orvo::server
