// One viewer's connection after its 101: the switch to the WebSocket protocol, the hub
// registration, the session, and the way out in a fixed order (the hub releases the viewer,
// the browser learns why its session ended, the close frame, the viewer slot comes back).
#pragma once

#include <memory>

#include "server/asio.h"
#include "server/http_request.h"
#include "server/server_state.h"

namespace orvo::server {

// Runs on the connection's strand; the route does not wait for it. `upgrade` is the request
// that was accepted and `switching` the route's 101, whose headers the handshake reply carries.
Task<void> run_viewer_connection(std::shared_ptr<ServerState> state, beast::tcp_stream stream,
                                 RequestMessage upgrade, Response switching,
                                 ViewerHandOver hand_over);

}  // namespace orvo::server
