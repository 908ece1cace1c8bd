// A real WebSocket client for server tests (Beast's client side over loopback TCP): the upgrade
// with the headers a browser sends, messages in and out, ping frames, the close handshake, and a
// client that stops reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::testing {

class WebSocketClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Message {
    bool text = false;
    std::string data;
  };

  // How a read ended when it yielded no message.
  enum class ReadEnd { timeout, closed, failed };
  struct ReadFailure {
    ReadEnd end = ReadEnd::failed;
    std::optional<std::uint16_t> close_code;  // for `closed`: the code of the server's close frame
    std::string reason;
  };

  // Connects to 127.0.0.1:`port` and upgrades "/ws" with `headers` (the Origin and Cookie of a
  // browser); the HTTP status of a refused upgrade in the failure text. A receive buffer in
  // bytes makes a client that stops reading fill up sooner.
  static std::expected<std::unique_ptr<WebSocketClient>, std::string> open(
      std::uint16_t port, const Headers& headers, std::optional<int> receive_buffer = {});
  ~WebSocketClient();

  std::expected<Message, ReadFailure> read(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads text messages until one whose "type" is `type`; binary messages on the way are
  // skipped. Throws on a timeout or a close.
  nlohmann::json read_type(std::string_view type,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message as JSON; throws when it is not text.
  nlohmann::json read_json(std::chrono::milliseconds limit = std::chrono::seconds(5));

  bool send_text(std::string_view text);
  bool send_json(const nlohmann::json& value) { return send_text(value.dump()); }
  bool send_binary(std::string_view bytes);
  bool send_ping();
  // Sends a close frame (code 1000) and waits for the server's.
  bool close();
  // Drops the TCP connection without a close frame.
  void drop();

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The session cookie header value for a token, as the browser sends it.
std::string session_cookie(std::string_view token);

}  // namespace orvo::testing
