// The viewer message reader and validator. A message that reads must read back the same from
// two other writings of it: the positional array this target writes itself and, for a valid
// input message, the desktop request the host forwards (an object tagged by "type").
#include <cmath>
#include <string>
#include <type_traits>

#include "json/json_writer.h"
#include "json/strict_reader.h"
#include "server/client_message.h"
#include "support/fuzz_check.h"

namespace fuzz = orvo::fuzz;
using namespace orvo::server;
using nlohmann::json;

namespace {

template <class T>
void push_optional(json& array, const std::optional<T>& value) {
  array.push_back(value ? json(*value) : json(nullptr));
}

// ["type", field, ...] in declaration order.
json positional(const ClientMessage& message) {
  json array = json::array({std::string(message_type(message))});
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Stream>) {
          array.push_back(std::string(stream_format_name(m.format)));
        } else if constexpr (std::is_same_v<T, VideoReady>) {
          array.push_back(m.generation);
        } else if constexpr (std::is_same_v<T, Ping>) {
          push_optional(array, m.client_time);
        } else if constexpr (std::is_same_v<T, Control>) {
          array.push_back(m.enabled);
          push_optional(array, m.request_id);
          push_optional(array, m.generation);
        } else if constexpr (std::is_same_v<T, Pointer>) {
          array.push_back(m.x);
          array.push_back(m.y);
        } else if constexpr (std::is_same_v<T, Button>) {
          array.insert(array.end(), {m.x, m.y, m.button, m.down, m.clicks});
        } else if constexpr (std::is_same_v<T, Scroll>) {
          array.push_back(m.dx);
          array.push_back(m.dy);
        } else if constexpr (std::is_same_v<T, Key>) {
          array.insert(array.end(), {m.code, m.down, m.repeat});
        } else if constexpr (std::is_same_v<T, Text>) {
          array.push_back(m.text);
        }
      },
      message);
  return array;
}

bool finite_fields(const ClientMessage& message) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Pointer> || std::is_same_v<T, Button>) {
          return std::isfinite(m.x) && std::isfinite(m.y);
        } else if constexpr (std::is_same_v<T, Scroll>) {
          return std::isfinite(m.dx) && std::isfinite(m.dy);
        } else {
          return true;
        }
      },
      message);
}

void reads_back(const ClientMessage& message, const std::string& text, std::string_view what) {
  const auto again = parse_client_message(text);
  if (!again) fuzz::fail(what, text + " -> " + again.error());
  fuzz::check(*again == message, what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto message = parse_client_message(input);
  if (!message) return 0;

  // The tag it was read by names the variant it became.
  const auto node = orvo::json::parse(input);
  fuzz::check(node.has_value(), "a message read from a text the strict reader refuses");
  const auto tag = orvo::json::read_tag(*node);
  fuzz::check(tag && *tag == message_type(*message), "the message type differs from its tag");

  const bool valid = validate_client_message(*message).has_value();
  const auto request = serialize_client_message(*message);
  const bool input_kind = message_kind(*message) == MessageKind::input;
  if (!input_kind) fuzz::check(!request, "a media or session message was forwarded");
  if (input_kind && valid) {
    if (!request) fuzz::fail("a valid input message cannot be forwarded", request.error());
    const std::string forwarded = orvo::json::write(*request);
    reads_back(*message, forwarded, "the forwarded request reads back different");
  }
  if (input_kind && request) fuzz::check(finite_fields(*message), "a non-finite number forwarded");

  if (finite_fields(*message))
    reads_back(*message, orvo::json::write(positional(*message)),
               "the positional form reads back different");
  return 0;
}
