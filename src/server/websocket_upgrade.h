// The checks that make a request to "/ws" a well-formed WebSocket upgrade (RFC 6455 over
// HTTP/1.1), in the order browsers are answered: method, Connection, Upgrade, key, version.
// Beast only says yes or no to an upgrade, so the answers with their texts are ours.
#pragma once

#include <optional>

#include "server/asio.h"

namespace orvo::server {

// The plain-text refusal for the first check that fails, or none for a well-formed upgrade.
std::optional<Response> websocket_upgrade_refusal(const RequestMessage& message);

}  // namespace orvo::server
