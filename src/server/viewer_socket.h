// A viewer's WebSocket: its limits, the sends every session message goes through (each under a
// deadline, so a browser that stops reading cannot hold its session), and the inbox through
// which one long-lived reader hands the browser's messages to the session one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "server/asio.h"
#include "server/async_tools.h"

namespace orvo::server {

using ViewerSocket = websocket::stream<beast::tcp_stream>;

inline constexpr std::size_t kMaxViewerMessageBytes = 8192;
inline constexpr std::chrono::seconds kSendTimeout{3};
inline constexpr std::chrono::seconds kCloseTimeout{1};

// Incoming messages and frames of at most 8192 bytes, masked frames only, no compression, no
// fragmenting or batching of outgoing messages, no pings of our own.
void apply_viewer_socket_settings(ViewerSocket& socket);

// The server's clock, which measures the deadlines of the sends.
using ServerClock = std::shared_ptr<const platform::Clock>;

// The value as compact JSON in one text message; true when it was sent within kSendTimeout.
// A send that times out leaves the socket unusable (and aborts its pending read).
Task<bool> send_json_message(ViewerSocket& socket, const ServerClock& clock,
                             const nlohmann::json& value);
// Already written JSON text as one text message, under the same deadline.
Task<bool> send_text_message(ViewerSocket& socket, const ServerClock& clock, std::string text);
// The bytes as one binary message, under the same deadline.
Task<bool> send_binary_message(ViewerSocket& socket, const ServerClock& clock,
                               std::span<const std::uint8_t> bytes);
// A close frame without a status code, within kCloseTimeout.
Task<bool> send_close_frame(ViewerSocket& socket, const ServerClock& clock);

// One event read from the browser.
struct Incoming {
  enum class Kind : std::uint8_t {
    text,           // a text message; `text` holds it
    binary,         // a binary message (its bytes are not kept)
    control_frame,  // a ping or pong frame
    closed,         // the browser's close frame
    failed,         // a read error, a protocol error or the end of the stream
  };
  Kind kind = Kind::failed;
  std::string text;
};

// Reads the socket on its own coroutine and keeps at most one message waiting, so the browser
// cannot queue more than the socket's buffers hold. Everything runs on the socket's strand.
class ViewerInbox : public std::enable_shared_from_this<ViewerInbox> {
 public:
  // Starts the reader, which shares the socket until it ends.
  static std::shared_ptr<ViewerInbox> start(std::shared_ptr<ViewerSocket> socket);

  // An event can be taken without waiting.
  bool ready() const;
  // The next event; none when nothing is ready.
  std::optional<Incoming> take();
  // Notified (once) when an event becomes ready; replaces the previous waiter.
  void set_waiter(std::shared_ptr<AsyncSignal> waiter);
  // Takes no more events: a reader waiting to hand one over ends, one in a read ends when the
  // read does.
  void close();
  // Completes when the reader has ended. Close the socket first, or the reader reads on.
  Task<void> finished();

  explicit ViewerInbox(std::shared_ptr<ViewerSocket> socket);

 private:
  using Channel = asio::experimental::channel<void(error_code, Incoming)>;

  Task<void> read_loop();
  void wake_waiter();

  std::shared_ptr<ViewerSocket> socket_;
  Channel channel_;
  // Ping and pong frames that arrived while the channel was full; they wait here instead.
  std::size_t unsent_control_frames_ = 0;
  bool ended_ = false;
  std::shared_ptr<AsyncSignal> waiter_;
  std::shared_ptr<AsyncSignal> end_signal_;
};

}  // namespace orvo::server
