// One HTTP request as the guard and the handlers see it: its header (the body is read only by
// the handlers that want it, under their own limits), the connection's peer address and the
// connection it arrived on.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "server/asio.h"
#include "server/async_tools.h"
#include "server/watchdog.h"
#include "text/ascii.h"

namespace orvo::server {

using RequestParser = http::request_parser<RequestBody>;

struct BodyReadError {
  bool too_large = false;
  std::string reason;
};

// What an accepted WebSocket upgrade hands to the viewer connection that follows its 101: the
// login session's token and the viewer slot the route took.
struct ViewerHandOver {
  std::string token;
  AsyncSemaphore::Permit slot;
};

class HttpRequest {
 public:
  HttpRequest(RequestParser& parser, beast::tcp_stream& stream, ConnectionBuffer& buffer,
              std::optional<tcp::endpoint> peer, Watchdog* watchdog = nullptr)
      : parser_(parser),
        stream_(stream),
        buffer_(buffer),
        peer_(std::move(peer)),
        watchdog_(watchdog) {}

  const RequestMessage& message() const { return parser_.get(); }
  RequestMessage& message() { return parser_.get(); }
  const std::optional<tcp::endpoint>& peer() const { return peer_; }
  beast::tcp_stream& stream() { return stream_; }
  ConnectionBuffer& buffer() { return buffer_; }
  // The connection's deadline keeper; none for a request made up without a connection.
  Watchdog* watchdog() { return watchdog_; }

  // The whole body into message().body(), at most `limit` bytes. The guard's deadline ends a
  // read that takes too long.
  Task<std::expected<void, BodyReadError>> read_body(std::size_t limit);
  // Zeroes the body and every byte of the connection's read buffer but those of requests that
  // wait behind this one, which move to the buffer's start: the bytes parsed stay in the buffer's
  // storage otherwise, consumed but not cleared. A request not read to its end is the
  // connection's last, so nothing of the buffer is kept then.
  void wipe_read_bytes();
  // True once the whole request, body included, has been read, so the connection can carry
  // another request.
  bool fully_read() const { return parser_.is_done(); }

  // Set by the WebSocket route when it accepts the upgrade; the connection then becomes the
  // viewer's instead of carrying further requests.
  void hand_over(ViewerHandOver hand_over) { hand_over_ = std::move(hand_over); }
  std::optional<ViewerHandOver>& hand_over() { return hand_over_; }
  RequestParser& parser() { return parser_; }

 private:
  RequestParser& parser_;
  beast::tcp_stream& stream_;
  ConnectionBuffer& buffer_;
  std::optional<tcp::endpoint> peer_;
  Watchdog* watchdog_;
  std::optional<ViewerHandOver> hand_over_;
};

// The first value of a header, if present.
std::optional<std::string_view> first_header(const RequestMessage& message, std::string_view name);

// Every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool is_visible_ascii(std::string_view text);

// Without spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

// Header values and media types compare without ASCII case.
using text::ascii_lower;

// The request target without its query: what routes match on.
std::string_view request_path(const RequestMessage& message);

}  // namespace orvo::server
