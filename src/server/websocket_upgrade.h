// The checks that make a request to "/ws" a well-formed WebSocket upgrade (RFC 6455 over
// HTTP/1.1), in the order browsers are answered: method, Connection, Upgrade, key, version.
// Beast only says yes or no to an upgrade, so the answers with their texts are ours.
#pragma once

#include <optional>

#include "server/asio.h"
#include "server/http_request.h"
#include "server/server_state.h"

namespace orvo::server {

// The plain-text refusal for the first check that fails, or none for a well-formed upgrade.
std::optional<Response> websocket_upgrade_refusal(const RequestMessage& message);

// GET /ws: a well-formed upgrade from the server's own origin, with a live login and a free
// viewer slot, is answered 101 and leaves its hand-over in the request; every other request
// gets the first refusal that applies. Nothing is taken for a refused request.
Response ws_upgrade_handler(ServerState& state, HttpRequest& request);

}  // namespace orvo::server
