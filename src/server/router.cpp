#include "server/router.h"

#include <array>
#include <map>
#include <mutex>

#include "platform/diagnostics.h"
#include "server/assets.h"
#include "server/clipboard_routes.h"
#include "server/login.h"
#include "server/request_guard.h"
#include "server/responses.h"
#include "server/session.h"
#include "server/viewer_connection.h"
#include "server/watchdog.h"
#include "server/websocket_upgrade.h"

namespace orvo::server {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::chrono::seconds kWriteTimeout{30};

Response serve_index_page(ServerState&, HttpRequest&) {
  const EmbeddedAsset& page = *find_asset("/index.html");
  return reply_with_body(200, page.content_type, rewrite_index_page(page.bytes));
}

// Every other embedded file, found by the route it was registered under.
Response serve_asset(ServerState&, HttpRequest& request) {
  const EmbeddedAsset& asset = *find_asset(request_path(request.message()));
  return reply_with_body(200, asset.content_type, std::string(asset.bytes));
}

const std::array<Route, 20> kRoutes{{
    {"/", http::verb::get, serve_index_page},
    {"/index.html", http::verb::get, serve_index_page},
    {"/app.js", http::verb::get, serve_asset},
    {"/style.css", http::verb::get, serve_asset},
    {"/media-metrics.js", http::verb::get, serve_asset},
    {"/rtc-metrics.js", http::verb::get, serve_asset},
    {"/diagnostic-log.js", http::verb::get, serve_asset},
    {"/diagnostic-log.css", http::verb::get, serve_asset},
    {"/api/login", http::verb::post, nullptr, post_login},
    {"/api/logout", http::verb::post, post_logout},
    {"/api/session", http::verb::get, get_session},
    {"/api/clipboard", http::verb::get, nullptr, get_clipboard},
    {"/api/clipboard", http::verb::put, nullptr, put_clipboard},
    {"/api/frp-health", http::verb::get, frp_health},
    {"/latency-lab.html", http::verb::get, serve_asset},
    {"/latency-lab.css", http::verb::get, serve_asset},
    {"/hevc-player.js", http::verb::get, serve_asset},
    {"/hevc-demux.js", http::verb::get, serve_asset},
    {"/hevc-webcodecs-lab.js", http::verb::get, serve_asset},
    {"/ws", http::verb::get, ws_upgrade_handler},
}};

bool answers(const Route& route, http::verb method) {
  return route.method == method || (route.method == http::verb::get && method == http::verb::head);
}

std::string allowed_methods(std::string_view path) {
  std::string allow;
  const auto add = [&allow](std::string_view method) {
    if (!allow.empty()) allow += ",";
    allow += method;
  };
  for (const Route& route : kRoutes) {
    if (route.path != path) continue;
    add(http::to_string(route.method));
    if (route.method == http::verb::get) add("HEAD");
  }
  return allow;
}

Dispatch resolve(const RequestMessage& message) {
  const std::string_view path = request_path(message);
  bool known_path = false;
  for (const Route& route : kRoutes) {
    if (route.path != path) continue;
    known_path = true;
    if (answers(route, message.method())) return Dispatch{route.answer, route.await, {}};
  }
  if (!known_path) return Dispatch{nullptr, nullptr, not_found()};
  Response response{http::status::method_not_allowed, 11};
  response.set(http::field::allow, allowed_methods(path));
  response.prepare_payload();
  return Dispatch{nullptr, nullptr, std::move(response)};
}

// Open HTTP connections, so that a stop can close the idle ones at once and wait for the rest.
class Connections {
 public:
  struct Control {
    asio::any_io_executor strand;
    bool idle = true;
    bool stopping = false;
    tcp::socket* socket = nullptr;
  };

  std::shared_ptr<Control> add(asio::any_io_executor strand, tcp::socket& socket) {
    auto control = std::make_shared<Control>(Control{strand, true, false, &socket});
    std::lock_guard lock(mutex_);
    if (stopping_) control->stopping = true;
    open_.emplace(control.get(), control);
    return control;
  }

  // Called on the connection's strand as it ends.
  void remove(const std::shared_ptr<Control>& control) {
    control->socket = nullptr;
    std::vector<std::shared_ptr<AsyncSignal>> waiters;
    {
      std::lock_guard lock(mutex_);
      open_.erase(control.get());
      if (open_.empty()) waiters.swap(empty_waiters_);
    }
    for (const auto& waiter : waiters)
      waiter->notify();
  }

  void stop_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [key, control] : open_) {
      asio::post(control->strand, [control] {
        control->stopping = true;
        if (control->idle && control->socket) {
          error_code ignored;
          control->socket->cancel(ignored);
        }
      });
    }
  }

  Task<void> wait_empty() {
    auto signal = std::make_shared<AsyncSignal>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (open_.empty()) co_return;
      empty_waiters_.push_back(signal);
    }
    co_await signal->wait();
  }

 private:
  std::mutex mutex_;
  bool stopping_ = false;
  std::map<Control*, std::shared_ptr<Control>> open_;
  std::vector<std::shared_ptr<AsyncSignal>> empty_waiters_;
};

// A HEAD answer carries the GET answer's status and headers, its length included, no body.
void strip_body_for_head(Response& response) {
  const auto length = response.body().size();
  response.body().clear();
  response.content_length(length);
}

std::optional<tcp::endpoint> peer_of(const tcp::socket& socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

// Cancels the connection's pending operation when the watchdog's deadline passes. The socket
// stays open, so that an answer can still be written.
std::function<void()> cancel_socket_of(const std::shared_ptr<Connections::Control>& control) {
  return [weak = std::weak_ptr(control)] {
    const auto alive = weak.lock();
    if (!alive || !alive->socket) return;
    error_code ignored;
    alive->socket->cancel(ignored);
  };
}

Task<void> write_response(beast::tcp_stream& stream, Response& response, Watchdog& watchdog,
                          const std::shared_ptr<Connections::Control>& control) {
  watchdog.arm_within(kWriteTimeout, cancel_socket_of(control));
  error_code ec;
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  watchdog.disarm();
  if (ec) throw boost::system::system_error(ec);
}

enum class HeaderRead { complete, too_slow, ended };

// Reads one request header within `limit`. A peer that started a request and stalls still gets
// its 408, so the deadline cancels the read instead of closing the socket.
Task<HeaderRead> read_header(beast::tcp_stream& stream, ConnectionBuffer& buffer,
                             RequestParser& parser, Watchdog& watchdog,
                             const std::shared_ptr<Connections::Control>& control,
                             std::chrono::nanoseconds limit) {
  watchdog.arm_within(limit, cancel_socket_of(control));
  error_code ec;
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  const bool timed_out = watchdog.fired();
  watchdog.disarm();
  if (!ec) co_return HeaderRead::complete;
  co_return timed_out&& parser.got_some() ? HeaderRead::too_slow : HeaderRead::ended;
}

Task<void> serve_connection(std::shared_ptr<ServerState> state, tcp::socket socket,
                            std::shared_ptr<Connections> connections) {
  platform::set_close_on_exec(socket.native_handle());
  const auto peer = peer_of(socket);
  beast::tcp_stream stream(std::move(socket));
  const auto executor = co_await asio::this_coro::executor;
  const auto control = connections->add(executor, stream.socket());
  const auto watchdog = Watchdog::start(executor, state->request_deadline, state->clock);
  ConnectionBuffer buffer;
  try {
    while (!control->stopping) {
      RequestParser parser;
      // Each route that reads a body sets its own limit; the parser's default would refuse a
      // large declared length while the header is read, ending the connection without a reply.
      parser.body_limit(boost::none);
      control->idle = true;
      // A peer that sends its header slowly gets the same deadline as a slow handler.
      const HeaderRead read =
          co_await read_header(stream, buffer, parser, *watchdog, control, state->request_deadline);
      control->idle = false;
      if (read == HeaderRead::too_slow) {
        Response timeout = json_error(408, "请求超时");
        stamp_security_headers(timeout);
        timeout.keep_alive(false);
        co_await write_response(stream, timeout, *watchdog, control);
        break;
      }
      if (read != HeaderRead::complete) break;

      HttpRequest request(parser, stream, buffer, peer, watchdog.get());
      Response response = co_await handle_request(*state, request);
      if (auto& hand_over = request.hand_over();
          hand_over && response.result() == http::status::switching_protocols) {
        // The connection is the viewer's from here on; it no longer counts as an HTTP one.
        watchdog->stop();
        connections->remove(control);
        asio::co_spawn(executor,
                       run_viewer_connection(state, std::move(stream), parser.release(),
                                             std::move(response), std::move(*hand_over)),
                       asio::detached);
        co_return;
      }
      // A request not read to its end is the connection's last: what came of its body (a login's
      // password, for one the guard refused) is never read, so it is cleared before the answer.
      if (!request.fully_read()) request.wipe_read_bytes();
      if (request.message().method() == http::verb::head) strip_body_for_head(response);
      response.keep_alive(request.message().keep_alive() && request.fully_read() &&
                          !control->stopping);
      co_await write_response(stream, response, *watchdog, control);
      if (!response.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // A connection that fails ends quietly; the others go on.
  }
  watchdog->stop();
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  connections->remove(control);
}

// The acceptor is shared: a stop closes it while this loop may still be waiting on it.
Task<void> accept_loop(std::shared_ptr<ServerState> state, std::shared_ptr<tcp::acceptor> acceptor,
                       std::shared_ptr<Connections> connections) {
  auto& context = static_cast<asio::io_context&>(acceptor->get_executor().context());
  while (acceptor->is_open()) {
    error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(
        asio::make_strand(context), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A picture's last segment must not wait for the ACK of the ones before it (Nagle), which
    // a viewer may hold back for its delayed-ACK time: tens of milliseconds on a picture.
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(state, std::move(socket), connections),
                   asio::detached);
  }
}

Task<bool> shutdown_signal(ShutdownReceiver& receiver) {
  if (receiver.borrow_and_update()) co_return true;
  co_return co_await changed<bool>(receiver);
}

// Accepts until shutdown, then lets every connection finish and close.
Task<void> serve_until_shutdown(std::shared_ptr<ServerState> state,
                                std::shared_ptr<tcp::acceptor> acceptor,
                                ShutdownReceiver& shutdown) {
  auto connections = std::make_shared<Connections>();
  asio::co_spawn(acceptor->get_executor(), accept_loop(state, acceptor, connections),
                 asio::detached);
  co_await shutdown_signal(shutdown);
  error_code ignored;
  acceptor->close(ignored);
  connections->stop_all();
  co_await connections->wait_empty();
}

// Waits for the shutdown (unless it already happened), then the grace time on the server's
// clock.
Task<void> grace_timer(ShutdownReceiver& receiver, const platform::Clock& clock) {
  co_await shutdown_signal(receiver);
  co_await sleep_until(clock, clock.monotonic_now() + kShutdownGrace);
}

}  // namespace

std::span<const Route> route_table() {
  return kRoutes;
}

Response not_found() {
  return json_error(404, "未找到");
}

Response frp_health(ServerState&, HttpRequest&) {
  return not_found();
}

Task<Response> handle_request(ServerState& state, HttpRequest& request) {
  co_return co_await request_guard(state, request, resolve(request.message()));
}

Task<void> serve_router(std::shared_ptr<ServerState> state, platform::ListeningSocket socket,
                        ShutdownReceiver shutdown) {
  auto grace_receiver = state->shutdown->subscribe();
  auto acceptor = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
  error_code ec;
  acceptor->assign(tcp::v4(), socket.fd(), ec);
  if (ec) {
    platform::write_diagnostic_line("Orvo listener: " + ec.message());
    co_return;
  }
  socket.release();
  try {
    co_await (serve_until_shutdown(state, acceptor, shutdown) ||
              grace_timer(grace_receiver, *state->clock));
  } catch (const std::exception& error) {
    platform::write_diagnostic_line(std::string("Orvo server: ") + error.what());
  }
  error_code ignored;
  acceptor->close(ignored);
  signal_shutdown(state->shutdown);
  const platform::Clock& clock = *state->clock;
  co_await state->viewer_slots.wait_all_free(clock, clock.monotonic_now() + kShutdownDrain);
}

}  // namespace orvo::server
