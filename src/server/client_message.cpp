#include "server/client_message.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "desktop/input_requests.h"
#include "json/strict_reader.h"
#include "text/utf8.h"

namespace orvo::server {
namespace {

// Kept below 2^53 so that the browser's own clock value survives the round trip through a double.
constexpr std::uint64_t kMaxClientTime = (std::uint64_t{1} << 53) - 1;
constexpr double kMaxScroll = 120.0;
constexpr std::size_t kMaxTextBytes = 6000;
constexpr std::size_t kMaxTextCharacters = 2000;

constexpr std::string_view kClientTimeInvalid = "客户端时间戳无效";
constexpr std::string_view kRequestIdInvalid = "控制请求编号无效";
constexpr std::string_view kGenerationInvalid = "控制视频代次无效";
constexpr std::string_view kCoordinatesOutOfRange = "坐标必须在 0 到 1 之间";
constexpr std::string_view kButtonUnsupported = "不支持此鼠标按钮";
constexpr std::string_view kScrollOutOfRange = "滚动超出范围";
constexpr std::string_view kKeyUnsupported = "不支持此按键";
constexpr std::string_view kTextInvalid = "文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符";

std::optional<StreamFormat> stream_format_from_name(std::string_view name) {
  if (name == "jpeg") return StreamFormat::jpeg;
  if (name == "hevc-fmp4") return StreamFormat::hevc_fmp4;
  return std::nullopt;
}

// What each variant looks like on the wire: its "type", kind, fields in declaration order and
// how its fields are read. Optional fields all come last, so the array form may leave them off.
template <class T>
struct Schema;

template <>
struct Schema<Frame> {
  static constexpr std::string_view type = "frame";
  static constexpr MessageKind kind = MessageKind::media_and_session;
  static constexpr std::array<json::Field, 0> fields{};
  static void read(json::Record&, Frame&) {}
};

template <>
struct Schema<Stream> {
  static constexpr std::string_view type = "stream";
  static constexpr MessageKind kind = MessageKind::media_and_session;
  static constexpr std::array<json::Field, 1> fields{{{"format"}}};
  static void read(json::Record& record, Stream& m) {
    // A unit variant may also come as {"jpeg": null} or {"jpeg": {}}.
    record.read("format", m.format,
                json::enum_reader(stream_format_from_name, "StreamFormat",
                                  json::UnitPayload::null_or_empty_object));
  }
};

template <>
struct Schema<VideoReady> {
  static constexpr std::string_view type = "video_ready";
  static constexpr MessageKind kind = MessageKind::media_and_session;
  static constexpr std::array<json::Field, 1> fields{{{"generation"}}};
  static void read(json::Record& record, VideoReady& m) { record.read("generation", m.generation); }
};

template <>
struct Schema<Ping> {
  static constexpr std::string_view type = "ping";
  static constexpr MessageKind kind = MessageKind::media_and_session;
  static constexpr std::array<json::Field, 1> fields{{{"clientTime", json::Presence::optional}}};
  static void read(json::Record& record, Ping& m) { record.read("clientTime", m.client_time); }
};

template <>
struct Schema<Control> {
  static constexpr std::string_view type = "control";
  static constexpr MessageKind kind = MessageKind::media_and_session;
  static constexpr std::array<json::Field, 3> fields{{{"enabled"},
                                                      {"requestId", json::Presence::optional},
                                                      {"generation", json::Presence::optional}}};
  static void read(json::Record& record, Control& m) {
    record.read("enabled", m.enabled)
        .read("requestId", m.request_id)
        .read("generation", m.generation);
  }
};

template <>
struct Schema<Release> {
  static constexpr std::string_view type = "release";
  static constexpr MessageKind kind = MessageKind::media_and_session;
  static constexpr std::array<json::Field, 0> fields{};
  static void read(json::Record&, Release&) {}
};

template <>
struct Schema<Pointer> {
  static constexpr std::string_view type = "pointer";
  static constexpr MessageKind kind = MessageKind::input;
  static constexpr std::array<json::Field, 2> fields{{{"x"}, {"y"}}};
  static void read(json::Record& record, Pointer& m) { record.read("x", m.x).read("y", m.y); }
};

template <>
struct Schema<Button> {
  static constexpr std::string_view type = "button";
  static constexpr MessageKind kind = MessageKind::input;
  static constexpr std::array<json::Field, 5> fields{
      {{"x"}, {"y"}, {"button"}, {"down"}, {"clicks"}}};
  static void read(json::Record& record, Button& m) {
    record.read("x", m.x)
        .read("y", m.y)
        .read("button", m.button)
        .read("down", m.down)
        .read("clicks", m.clicks);
  }
};

template <>
struct Schema<Scroll> {
  static constexpr std::string_view type = "scroll";
  static constexpr MessageKind kind = MessageKind::input;
  static constexpr std::array<json::Field, 2> fields{{{"dx"}, {"dy"}}};
  static void read(json::Record& record, Scroll& m) { record.read("dx", m.dx).read("dy", m.dy); }
};

template <>
struct Schema<Key> {
  static constexpr std::string_view type = "key";
  static constexpr MessageKind kind = MessageKind::input;
  static constexpr std::array<json::Field, 3> fields{{{"code"}, {"down"}, {"repeat"}}};
  static void read(json::Record& record, Key& m) {
    record.read("code", m.code).read("down", m.down).read("repeat", m.repeat);
  }
};

template <>
struct Schema<Text> {
  static constexpr std::string_view type = "text";
  static constexpr MessageKind kind = MessageKind::input;
  static constexpr std::array<json::Field, 1> fields{{{"text"}}};
  static void read(json::Record& record, Text& m) { record.read("text", m.text); }
};

template <class T>
constexpr json::RecordShape kShape{.name = Schema<T>::type,
                                   .fields = Schema<T>::fields,
                                   .array_form = json::ArrayForm::trailing_optional_omittable,
                                   .tag_key = "type"};

template <class T>
std::expected<ClientMessage, std::string> read_variant(const json::Node& node) {
  auto record = json::Record::open(node, kShape<T>);
  if (!record) return std::unexpected(record.error());
  T message;
  Schema<T>::read(*record, message);
  if (auto done = record->finish(); !done) return std::unexpected(done.error());
  return message;
}

using VariantReader = std::expected<ClientMessage, std::string> (*)(const json::Node&);

struct VariantEntry {
  std::string_view type;
  VariantReader read;
};

template <std::size_t... I>
constexpr auto make_variant_table(std::index_sequence<I...>) {
  return std::array<VariantEntry, sizeof...(I)>{
      VariantEntry{Schema<std::variant_alternative_t<I, ClientMessage>>::type,
                   &read_variant<std::variant_alternative_t<I, ClientMessage>>}...};
}

// Indexed like ClientMessage's alternatives.
constexpr auto kVariants =
    make_variant_table(std::make_index_sequence<std::variant_size_v<ClientMessage>>{});

std::expected<void, std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_unit_interval(double value) {
  return std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

bool is_scroll_amount(double value) {
  return std::isfinite(value) && std::abs(value) <= kMaxScroll;
}

// Invalid UTF-8 counts as a failure too: it could not be typed as the viewer meant it.
bool is_typeable_text(std::string_view text) {
  if (text.size() > kMaxTextBytes) return false;
  std::size_t characters = 0;
  while (!text.empty()) {
    const std::size_t length = orvo::text::utf8_sequence_length(text);
    if (length == 0 || text.front() == '\0') return false;
    if (++characters > kMaxTextCharacters) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::expected<void, std::string> check(const Ping& m) {
  if (m.client_time && *m.client_time > kMaxClientTime) return failure(kClientTimeInvalid);
  return {};
}

std::expected<void, std::string> check(const Control& m) {
  if (m.request_id == 0u) return failure(kRequestIdInvalid);
  if (m.generation == 0u) return failure(kGenerationInvalid);
  return {};
}

std::expected<void, std::string> check(const Pointer& m) {
  if (!is_unit_interval(m.x) || !is_unit_interval(m.y)) return failure(kCoordinatesOutOfRange);
  return {};
}

std::expected<void, std::string> check(const Button& m) {
  if (!is_unit_interval(m.x) || !is_unit_interval(m.y)) return failure(kCoordinatesOutOfRange);
  if (m.button > 2 || m.clicks < 1 || m.clicks > 3) return failure(kButtonUnsupported);
  return {};
}

std::expected<void, std::string> check(const Scroll& m) {
  if (!is_scroll_amount(m.dx) || !is_scroll_amount(m.dy)) return failure(kScrollOutOfRange);
  return {};
}

std::expected<void, std::string> check(const Key& m) {
  if (!desktop::scan_code_for_key(m.code)) return failure(kKeyUnsupported);
  return {};
}

std::expected<void, std::string> check(const Text& m) {
  if (!is_typeable_text(m.text)) return failure(kTextInvalid);
  return {};
}

// Frame, Stream, VideoReady and Release carry nothing that could be out of range.
template <class T>
std::expected<void, std::string> check(const T&) {
  return {};
}

// The desktop request of each input variant. A map sorts its members by name when written.
nlohmann::json request(const Pointer& m) {
  return {{"type", Schema<Pointer>::type}, {"x", m.x}, {"y", m.y}};
}

nlohmann::json request(const Button& m) {
  return {{"type", Schema<Button>::type}, {"x", m.x},       {"y", m.y},
          {"button", m.button},           {"down", m.down}, {"clicks", m.clicks}};
}

nlohmann::json request(const Scroll& m) {
  return {{"type", Schema<Scroll>::type}, {"dx", m.dx}, {"dy", m.dy}};
}

nlohmann::json request(const Key& m) {
  return {{"type", Schema<Key>::type}, {"code", m.code}, {"down", m.down}, {"repeat", m.repeat}};
}

nlohmann::json request(const Text& m) {
  return {{"type", Schema<Text>::type}, {"text", m.text}};
}

// The writer would put null for these, which the desktop service reads as 0.
bool has_only_finite_numbers(const Pointer& m) {
  return std::isfinite(m.x) && std::isfinite(m.y);
}
bool has_only_finite_numbers(const Button& m) {
  return std::isfinite(m.x) && std::isfinite(m.y);
}
bool has_only_finite_numbers(const Scroll& m) {
  return std::isfinite(m.dx) && std::isfinite(m.dy);
}
bool has_only_finite_numbers(const Key&) {
  return true;
}
bool has_only_finite_numbers(const Text&) {
  return true;
}

template <class T>
std::expected<nlohmann::json, std::string> forwarded_request(const T& message) {
  if constexpr (Schema<T>::kind != MessageKind::input) {
    return std::unexpected("\"" + std::string(Schema<T>::type) +
                           "\" is not an input message and is not forwarded");
  } else {
    if (!has_only_finite_numbers(message))
      return std::unexpected("\"" + std::string(Schema<T>::type) +
                             "\" holds a non-finite number, which JSON cannot carry");
    return request(message);
  }
}

}  // namespace

std::string_view stream_format_name(StreamFormat format) {
  return format == StreamFormat::hevc_fmp4 ? "hevc-fmp4" : "jpeg";
}

std::expected<StreamFormat, std::string> visit_stream_format(std::string_view name) {
  if (const auto format = stream_format_from_name(name)) return *format;
  return std::unexpected("unknown stream format \"" + std::string(name) + "\"");
}

nlohmann::json serialize_stream_format(StreamFormat format) {
  return std::string(stream_format_name(format));
}

MessageKind message_kind(const ClientMessage& message) {
  return std::visit([](const auto& m) { return Schema<std::decay_t<decltype(m)>>::kind; }, message);
}

std::string_view message_type(const ClientMessage& message) {
  return kVariants[message.index()].type;
}

std::expected<ClientMessage, std::string> parse_client_message(std::string_view text) {
  const auto node = json::parse(text);
  if (!node) return std::unexpected(node.error());
  const auto tag = json::read_tag(*node, "type");
  if (!tag) return std::unexpected(tag.error());
  for (const VariantEntry& variant : kVariants) {
    if (variant.type == *tag) return variant.read(*node);
  }
  return std::unexpected("unknown message type \"" + std::string(*tag) + "\"");
}

std::expected<void, std::string> validate_client_message(const ClientMessage& message) {
  return std::visit([](const auto& m) { return check(m); }, message);
}

std::expected<nlohmann::json, std::string> serialize_client_message(const ClientMessage& message) {
  return std::visit([](const auto& m) { return forwarded_request(m); }, message);
}

}  // namespace orvo::server
