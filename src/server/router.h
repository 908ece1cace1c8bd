// The route table and the serve loop: connections, keep-alive, the guard around every route,
// and the graceful stop with its grace time and the drain of the viewer slots.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/listen_socket.h"
#include "server/asio.h"
#include "server/http_request.h"
#include "server/server_state.h"

namespace orvo::server {

// A route answers either at once (`answer`) or after waiting (`await`, for handlers that read
// a body or wait on other work).
struct Route {
  std::string_view path;
  http::verb method;
  Response (*answer)(ServerState&, HttpRequest&) = nullptr;
  Task<Response> (*await)(ServerState&, HttpRequest&) = nullptr;
};

// Paths match exactly (case, trailing slash); a GET route answers HEAD as well.
std::span<const Route> route_table();

Response not_found();
Response frp_health(ServerState& state, HttpRequest& request);

// The guard, then the route's handler, the fallback or the 405 with "allow".
Task<Response> handle_request(ServerState& state, HttpRequest& request);

// Serves until the shutdown watch turns true, then stops as the server's stop promises: idle
// connections close at once, busy ones after their reply, at most 2 s of grace, a second
// signal, and at most 2 s for the viewer slots to come back.
Task<void> serve_router(std::shared_ptr<ServerState> state, platform::ListeningSocket socket,
                        ShutdownReceiver shutdown);

}  // namespace orvo::server
