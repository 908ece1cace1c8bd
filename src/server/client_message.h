// The messages a browser sends on its viewer WebSocket: one JSON text each, read strictly into a
// ClientMessage, range-checked, and (for the input kinds) written as the desktop request that
// forwards them. All functions are pure; sessions call them on their own tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvo::server {

// The two ways a viewer receives the screen; the session, the hub and the desktop service share
// these names on the wire.
enum class StreamFormat : std::uint8_t { jpeg, hevc_fmp4 };

// "jpeg" or "hevc-fmp4".
std::string_view stream_format_name(StreamFormat format);
// The format with exactly this name (byte for byte), or a failure naming the text.
std::expected<StreamFormat, std::string> visit_stream_format(std::string_view name);
// The name as a JSON string, for the "format" member of requests and replies.
nlohmann::json serialize_stream_format(StreamFormat format);

// The variants, in wire order; field order within each is the positional-array order.
// Media and session kind:
struct Frame {  // pull the next video packet or picture
  friend bool operator==(const Frame&, const Frame&) = default;
};
struct Stream {  // switch the stream format
  StreamFormat format = StreamFormat::jpeg;
  friend bool operator==(const Stream&, const Stream&) = default;
};
struct VideoReady {  // the browser shows video of this generation
  std::uint32_t generation = 0;
  friend bool operator==(const VideoReady&, const VideoReady&) = default;
};
struct Ping {                                // status poll; the browser's clock is echoed back
  std::optional<std::uint64_t> client_time;  // "clientTime"
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Control {  // ask for (true) or give up (false) control
  bool enabled = false;
  std::optional<std::uint32_t> request_id;  // "requestId", echoed in the reply
  std::optional<std::uint32_t> generation;  // the video the browser shows
  friend bool operator==(const Control&, const Control&) = default;
};
struct Release {  // release every key and button held through the desktop service
  friend bool operator==(const Release&, const Release&) = default;
};
// Input kind:
struct Pointer {  // normalised coordinates, 0..1 over the screen
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
struct Button {
  double x = 0.0;
  double y = 0.0;
  std::uint8_t button = 0;  // 0 left, 1 middle, 2 right
  bool down = false;
  std::uint8_t clicks = 0;
  friend bool operator==(const Button&, const Button&) = default;
};
struct Scroll {  // wheel units on both axes
  double dx = 0.0;
  double dy = 0.0;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Key {  // a KeyboardEvent.code name such as "KeyA"
  std::string code;
  bool down = false;
  bool repeat = false;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {  // UTF-8 text to type
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

using ClientMessage = std::variant<Frame, Stream, VideoReady, Ping, Control, Release, Pointer,
                                   Button, Scroll, Key, Text>;

// The two kinds are rate-limited separately; only input is forwarded to the desktop service.
enum class MessageKind : std::uint8_t { media_and_session, input };
MessageKind message_kind(const ClientMessage& message);
// The "type" name: "frame", "video_ready", "pointer", ...
std::string_view message_type(const ClientMessage& message);

// Reads one text message: an object tagged by "type" (anywhere among its members) or an array
// whose first element is the type followed by the fields in order. Unknown or repeated members,
// missing required fields, wrong JSON types, out-of-range or non-integral integers, and anything
// but whitespace after the value are refused. The failure text is for developers only.
std::expected<ClientMessage, std::string> parse_client_message(std::string_view text);

// The range checks a message must pass before it is acted on; the failure is the text the viewer
// is shown when its session ends. Frame, Stream, VideoReady and Release always pass.
std::expected<void, std::string> validate_client_message(const ClientMessage& message);

// The desktop request forwarding an input message: a map (members in byte order) of "type" and
// every field. Media-and-session messages have no such request, and a non-finite coordinate or
// wheel amount cannot be written; both are failures. Call it after validate_client_message.
std::expected<nlohmann::json, std::string> serialize_client_message(const ClientMessage& message);

}  // namespace orvo::server
