#include "server/websocket_upgrade.h"

#include <string>

#include "server/http_request.h"
#include "server/responses.h"
#include "server/session.h"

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

Response ws_upgrade_handler(ServerState& state, HttpRequest& request) {
  const RequestMessage& message = request.message();
  if (auto refusal = websocket_upgrade_refusal(message)) return std::move(*refusal);
  if (!is_same_origin(message)) return json_error(403, "WebSocket 来源不匹配");
  auto token = session_token(state, message);
  if (!token) return json_error(401, "请先登录");
  auto slot = state.viewer_slots.try_acquire();
  if (!slot) return json_error(409, "观看人数已达上限，请稍后重试");
  request.hand_over(ViewerHandOver{std::move(*token), std::move(slot)});
  // The WebSocket layer writes the 101 with its accept key; these headers join it.
  Response switching{http::status::switching_protocols, message.version()};
  switching.set(http::field::connection, "upgrade");
  switching.set(http::field::upgrade, "websocket");
  return switching;
}

}  // namespace orvo::server
