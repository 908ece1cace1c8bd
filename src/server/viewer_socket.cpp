#include "server/viewer_socket.h"

#include "json/json_writer.h"

namespace orvo::server {
namespace {

// The room a fresh session's first text messages need without reallocating.
constexpr std::size_t kTextMessageStart = 512;

// Cancels the socket's operations when `limit` passes on the clock before the guard goes.
// Beast's stream operations do not all take per-operation cancellation, while a cancelled
// socket ends any of them at once; the stream is unusable after that, which a timed-out send
// means anyway. The guard goes on the socket's strand, where the action runs.
DeadlineAction socket_deadline(ViewerSocket& socket, const ServerClock& clock,
                               std::chrono::nanoseconds limit) {
  return DeadlineAction(socket.get_executor(), clock, clock->monotonic_now() + limit, [&socket] {
    error_code ignored;
    beast::get_lowest_layer(socket).socket().cancel(ignored);
  });
}

template <class Buffers>
Task<bool> write_message(ViewerSocket& socket, const ServerClock& clock, bool text,
                         const Buffers& buffers) {
  const auto deadline = socket_deadline(socket, clock, kSendTimeout);
  socket.text(text);
  error_code ec;
  co_await socket.async_write(buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

void apply_viewer_socket_settings(ViewerSocket& socket) {
  // The WebSocket keeps its own time limits; the TCP stream's would cut a quiet session.
  beast::get_lowest_layer(socket).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  websocket::permessage_deflate no_compression;
  no_compression.server_enable = false;
  no_compression.client_enable = false;
  socket.set_option(no_compression);
  socket.read_message_max(kMaxViewerMessageBytes);
  socket.auto_fragment(false);
}

Task<bool> send_json_message(ViewerSocket& socket, const ServerClock& clock,
                             const nlohmann::json& value) {
  std::string text;
  text.reserve(kTextMessageStart);
  json::append(text, value);
  co_return co_await send_text_message(socket, clock, std::move(text));
}

Task<bool> send_text_message(ViewerSocket& socket, const ServerClock& clock, std::string text) {
  co_return co_await write_message(socket, clock, true, asio::buffer(text));
}

Task<bool> send_binary_message(ViewerSocket& socket, const ServerClock& clock,
                               std::span<const std::uint8_t> bytes) {
  co_return co_await write_message(socket, clock, false, asio::buffer(bytes.data(), bytes.size()));
}

Task<bool> send_close_frame(ViewerSocket& socket, const ServerClock& clock) {
  const auto deadline = socket_deadline(socket, clock, kCloseTimeout);
  error_code ec;
  co_await socket.async_close(websocket::close_reason{},
                              asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::shared_ptr<ViewerInbox> ViewerInbox::start(std::shared_ptr<ViewerSocket> socket) {
  auto inbox = std::make_shared<ViewerInbox>(std::move(socket));
  inbox->end_signal_ = std::make_shared<AsyncSignal>(inbox->socket_->get_executor());
  // Ping and pong frames are answered by the stream inside a read; they count as messages of
  // the browser, so the reader reports them as it sees them.
  inbox->socket_->control_callback(
      [weak = std::weak_ptr(inbox)](websocket::frame_type kind, beast::string_view) {
        const auto self = weak.lock();
        if (!self || kind == websocket::frame_type::close) return;
        if (!self->channel_.try_send(error_code{}, Incoming{Incoming::Kind::control_frame, {}}))
          ++self->unsent_control_frames_;
        self->wake_waiter();
      });
  asio::co_spawn(inbox->socket_->get_executor(), inbox->read_loop(), asio::detached);
  return inbox;
}

ViewerInbox::ViewerInbox(std::shared_ptr<ViewerSocket> socket)
    : socket_(std::move(socket)), channel_(socket_->get_executor(), 1) {}

bool ViewerInbox::ready() const {
  return channel_.ready() || unsent_control_frames_ > 0;
}

std::optional<Incoming> ViewerInbox::take() {
  std::optional<Incoming> taken;
  if (channel_.try_receive(
          [&taken](error_code, Incoming incoming) { taken = std::move(incoming); })) {
    return taken;
  }
  if (unsent_control_frames_ > 0) {
    --unsent_control_frames_;
    return Incoming{Incoming::Kind::control_frame, {}};
  }
  return std::nullopt;
}

void ViewerInbox::set_waiter(std::shared_ptr<AsyncSignal> waiter) {
  waiter_ = std::move(waiter);
  if (ready()) wake_waiter();
}

void ViewerInbox::wake_waiter() {
  if (auto waiter = std::exchange(waiter_, nullptr)) waiter->notify();
}

void ViewerInbox::close() {
  // Closing alone leaves a waiting sender waiting; cancelling ends it.
  channel_.cancel();
  channel_.close();
}

Task<void> ViewerInbox::finished() {
  if (ended_) co_return;
  co_await end_signal_->wait();
}

Task<void> ViewerInbox::read_loop() {
  const auto self = shared_from_this();
  beast::flat_buffer buffer(kMaxViewerMessageBytes);
  while (true) {
    error_code ec;
    buffer.clear();
    co_await socket_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    Incoming incoming;
    if (ec == websocket::error::closed) {
      incoming.kind = Incoming::Kind::closed;
    } else if (ec) {
      incoming.kind = Incoming::Kind::failed;
    } else if (socket_->got_text()) {
      incoming.kind = Incoming::Kind::text;
      incoming.text = beast::buffers_to_string(buffer.data());
    } else {
      incoming.kind = Incoming::Kind::binary;
    }
    const bool last = ec.failed();
    // Waits while the session has not taken the previous event: one message at a time.
    error_code send_ec;
    co_await channel_.async_send(error_code{}, std::move(incoming),
                                 asio::redirect_error(asio::use_awaitable, send_ec));
    if (send_ec) break;  // the inbox was closed
    wake_waiter();
    if (last) break;
  }
  ended_ = true;
  end_signal_->notify();
}

}  // namespace orvo::server
