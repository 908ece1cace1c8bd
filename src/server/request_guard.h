// The guard every request passes before any handler: a request slot, the Host and peer address
// rules, the cross-site refusal, the handler's deadline and the security headers on every reply.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "server/asio.h"
#include "server/http_request.h"
#include "server/server_state.h"

namespace orvo::server {

// What the router found for a request: a handler that answers at once, one that may wait (it
// runs under the request deadline and is cancelled when it passes), or a fixed answer.
struct Dispatch {
  Response (*answer)(ServerState&, HttpRequest&) = nullptr;
  Task<Response> (*await)(ServerState&, HttpRequest&) = nullptr;
  std::optional<Response> fixed;
};

// Loopback and private-network ranges: IPv4 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16,
// 100.64/10; IPv6 ::1, fc00::/7, fe80::/10. An IPv4-mapped IPv6 address is judged as IPv6.
bool is_lan_or_loopback(const asio::ip::address& address);

// The Host header names this server: "localhost:<port>" (any letter case) or a numeric socket
// address on the server's port whose address is loopback, or LAN when that is allowed. Browsers
// leave ":80" out, so on port 80 the same hosts without a port are accepted too.
bool host_acceptable(std::optional<std::string_view> host, std::uint16_t port, bool lan_allowed);
bool peer_acceptable(const std::optional<tcp::endpoint>& peer, bool lan_allowed);

Task<Response> request_guard(ServerState& state, HttpRequest& request, Dispatch dispatch);

}  // namespace orvo::server
