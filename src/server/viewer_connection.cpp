#include "server/viewer_connection.h"

#include "server/desktop_bridge.h"
#include "server/viewer_session.h"
#include "server/viewer_socket.h"

namespace orvo::server {
namespace {

using namespace asio::experimental::awaitable_operators;

// The handshake reply carries the route's headers, the security headers among them.
void decorate_handshake(ViewerSocket& socket, const Response& switching) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : switching.base()) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  socket.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers)](websocket::response_type& response) {
        for (const auto& [name, value] : headers)
          response.set(name, value);
      }));
}

Task<bool> accept_upgrade(ViewerSocket& socket, const RequestMessage& upgrade,
                          const Response& switching) {
  apply_viewer_socket_settings(socket);
  decorate_handshake(socket, switching);
  error_code ec;
  co_await socket.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

Task<std::expected<std::shared_ptr<viewer_hub::ViewerLease>, std::string>> register_viewer(
    ServerState& state) {
  auto job = [hub = state.hub] { return hub->register_viewer(); };
  auto registered = co_await run_blocking(*state.pool, "register viewer", std::move(job));
  if (!registered) co_return std::unexpected(std::string(kDesktopBackendFailed));
  co_return std::move(*registered);
}

Task<void> send_error_message(ViewerSocket& socket, const ServerClock& clock, std::string text) {
  const nlohmann::json message = {{"type", "error"}, {"message", std::move(text)}};
  co_await send_json_message(socket, clock, message);
}

// Drops the task's lease. When it was the last reference the hub releases the viewer now
// (control handed back, the desktop session ended after the last viewer), and the task waits
// for that before the browser hears anything more; a request still in flight keeps the viewer
// registered until it ends, and the task does not wait for it. A stop of the server ends the
// wait too.
Task<void> drop_lease(std::shared_ptr<viewer_hub::ViewerLease> lease, ShutdownReceiver& shutdown) {
  const bool last = lease.use_count() == 1;
  auto signal = lease->released();
  lease.reset();
  if (!last) co_return;
  co_await (released(std::move(signal)) || changed<bool>(shutdown));
}

void close_socket(ViewerSocket& socket) {
  error_code ignored;
  auto& tcp_socket = beast::get_lowest_layer(socket).socket();
  tcp_socket.shutdown(tcp::socket::shutdown_both, ignored);
  tcp_socket.close(ignored);
}

}  // namespace

Task<void> run_viewer_connection(std::shared_ptr<ServerState> state, beast::tcp_stream stream,
                                 RequestMessage upgrade, Response switching,
                                 ViewerHandOver hand_over) {
  auto socket = std::make_shared<ViewerSocket>(std::move(stream));
  const bool accepted = co_await accept_upgrade(*socket, upgrade, switching);
  if (!accepted) {
    close_socket(*socket);
    co_return;
  }
  ShutdownReceiver shutdown = state->shutdown->subscribe();
  if (shutdown.sender_gone() || shutdown.value()) {
    close_socket(*socket);
    co_return;
  }
  auto lease = co_await register_viewer(*state);
  if (!lease) {
    co_await send_error_message(*socket, state->clock, std::move(lease.error()));
    close_socket(*socket);
    co_return;
  }
  auto inbox = ViewerInbox::start(socket);
  auto ended =
      co_await viewer_session_loop(*socket, inbox, *state, *lease, shutdown, hand_over.token);
  co_await drop_lease(std::move(*lease), shutdown);
  if (ended) co_await send_error_message(*socket, state->clock, std::move(*ended));
  inbox->close();
  co_await send_close_frame(*socket, state->clock);
  close_socket(*socket);
  co_await inbox->finished();
  hand_over.slot.release();
}

}  // namespace orvo::server
