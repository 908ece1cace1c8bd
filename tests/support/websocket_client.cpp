#include "support/websocket_client.h"

#include <stdexcept>

#include "server/asio.h"

namespace orvo::testing {

namespace asio = server::asio;
namespace beast = server::beast;
namespace http = server::http;
namespace websocket = server::websocket;
using server::error_code;
using server::tcp;

struct WebSocketClient::Impl {
  asio::io_context context;
  websocket::stream<tcp::socket> socket{context};
  beast::flat_buffer buffer;

  // Runs the context until `done` or `limit`; a late operation is cancelled and run out.
  template <class Start>
  bool run(Start start, std::chrono::milliseconds limit) {
    bool done = false;
    context.restart();
    start(done);
    context.run_for(limit);
    if (done) return true;
    error_code ignored;
    beast::get_lowest_layer(socket).cancel(ignored);
    context.restart();
    context.run();
    return false;
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

std::expected<std::unique_ptr<WebSocketClient>, std::string> WebSocketClient::open(
    std::uint16_t port, const Headers& headers, std::optional<int> receive_buffer) {
  auto impl = std::make_unique<Impl>();
  auto& tcp_socket = beast::get_lowest_layer(impl->socket);
  error_code ec;
  tcp_socket.open(tcp::v4(), ec);
  if (receive_buffer)
    tcp_socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  tcp_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::unexpected("connect: " + ec.message());
  impl->socket.set_option(
      websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
          request.set(name, value);
      }));
  websocket::response_type response;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  impl->socket.handshake(response, host, "/ws", ec);
  if (ec) {
    return std::unexpected("handshake: " + ec.message() + " (status " +
                           std::to_string(response.result_int()) + ")");
  }
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

std::expected<WebSocketClient::Message, WebSocketClient::ReadFailure> WebSocketClient::read(
    std::chrono::milliseconds limit) {
  auto& impl = *impl_;
  impl.buffer.clear();
  error_code ec;
  const bool in_time = impl.run(
      [&](bool& done) {
        impl.socket.async_read(impl.buffer, [&](error_code result, std::size_t) {
          ec = result;
          done = true;
        });
      },
      limit);
  if (!in_time) return std::unexpected(ReadFailure{ReadEnd::timeout, {}, "timeout"});
  if (ec == websocket::error::closed) {
    const auto& reason = impl.socket.reason();
    return std::unexpected(
        ReadFailure{ReadEnd::closed, static_cast<std::uint16_t>(reason.code), ec.message()});
  }
  if (ec) return std::unexpected(ReadFailure{ReadEnd::failed, {}, ec.message()});
  return Message{impl.socket.got_text(), beast::buffers_to_string(impl.buffer.data())};
}

nlohmann::json WebSocketClient::read_type(std::string_view type, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto message = read(std::max(left, std::chrono::milliseconds(1)));
    if (!message) {
      throw std::runtime_error("no \"" + std::string(type) +
                               "\" message: " + message.error().reason);
    }
    if (!message->text) continue;
    auto value = nlohmann::json::parse(message->data);
    if (value.value("type", "") == type) return value;
  }
}

nlohmann::json WebSocketClient::read_json(std::chrono::milliseconds limit) {
  auto message = read(limit);
  if (!message) throw std::runtime_error("no message: " + message.error().reason);
  if (!message->text) throw std::runtime_error("a binary message where text was expected");
  return nlohmann::json::parse(message->data);
}

bool WebSocketClient::send_text(std::string_view text) {
  error_code ec;
  impl_->socket.text(true);
  impl_->socket.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

bool WebSocketClient::send_binary(std::string_view bytes) {
  error_code ec;
  impl_->socket.binary(true);
  impl_->socket.write(asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool WebSocketClient::send_ping() {
  error_code ec;
  impl_->socket.ping({}, ec);
  return !ec;
}

bool WebSocketClient::close() {
  auto& impl = *impl_;
  error_code ec;
  const bool in_time = impl.run(
      [&](bool& done) {
        impl.socket.async_close(websocket::close_code::normal, [&](error_code result) {
          ec = result;
          done = true;
        });
      },
      std::chrono::seconds(5));
  return in_time && !ec;
}

void WebSocketClient::drop() {
  error_code ignored;
  beast::get_lowest_layer(impl_->socket).close(ignored);
}

std::string session_cookie(std::string_view token) {
  return "quillet_session=" + std::string(token);
}

}  // namespace orvo::testing
