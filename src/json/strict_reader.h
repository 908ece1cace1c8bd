// The one strict JSON reader of the host. Every record reader of the code base goes through it:
// parse() turns the text into a small tree that keeps what nlohmann's DOM loses (how a number was
// written, its exact text) and refuses a repeated member at once; the typed readers and Record
// then read fields with the rules all our records share:
//   - exactly one JSON value, optionally surrounded by space, tab, LF or CR, nothing after it;
//   - a record is an object or a positional array of its fields in declaration order;
//   - unknown members are refused, not skipped (unless the shape says to ignore them); a
//     missing required field is refused;
//   - unsigned integers only as written integers (no fraction, no exponent, no minus sign)
//     within their width; floats as any number; booleans as true or false;
//   - an enumeration as its text, or as an object {"text": null};
//   - tagged unions pick their variant by a tag member ("type").
// The error texts are for developers; callers replace them with their own fixed texts.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvo::json {

struct Member;

// One value of a parsed document. Objects keep their members in written order.
class Node {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  static Node make_null();
  static Node make_boolean(bool value);
  // `integer_syntax`: written without fraction and exponent. `value`: the nearest double.
  static Node make_number(std::string text, bool integer_syntax, double value);
  static Node make_string(std::string value);
  static Node make_array(std::vector<Node> elements);
  static Node make_object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }

  bool boolean() const { return boolean_; }
  // The number exactly as written ("1920.0", "-0", "1e3").
  std::string_view number_text() const { return text_; }
  bool integer_syntax() const { return integer_syntax_; }
  double number() const { return number_; }
  const std::string& string() const { return text_; }
  std::span<const Node> elements() const { return elements_; }
  std::span<const Member> members() const;

  // The member with this key, or nullptr; keys are compared byte for byte.
  const Node* find(std::string_view key) const;

  // A short description for error texts: "number 1920.0", "string \"x\"", "object".
  std::string describe() const;

  // Overwrites every string, number text and key of the tree (secrets such as a password must
  // not linger in freed memory).
  void wipe();

 private:
  Kind kind_ = Kind::null;
  bool boolean_ = false;
  bool integer_syntax_ = false;
  double number_ = 0.0;
  std::string text_;  // the string's value, or the number's text
  std::vector<Node> elements_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Node value;
};

// Deeper documents are refused; no record of ours nests more than a few levels.
inline constexpr std::size_t kMaxDepth = 64;

std::expected<Node, std::string> parse(std::string_view text);

// Typed readers of one value.
std::expected<bool, std::string> read_bool(const Node& node);
std::expected<double, std::string> read_f64(const Node& node);
std::expected<std::string, std::string> read_string(const Node& node);
std::expected<std::uint64_t, std::string> read_unsigned(const Node& node, std::uint64_t max,
                                                        std::string_view type_name);

template <std::unsigned_integral T>
std::expected<T, std::string> read_uint(const Node& node) {
  constexpr std::string_view kNames[] = {"u8", "u16", "u32", "u64"};
  constexpr std::size_t kIndex = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  const auto value = read_unsigned(node, std::numeric_limits<T>::max(), kNames[kIndex]);
  if (!value) return std::unexpected(value.error());
  return static_cast<T>(*value);
}

inline std::expected<std::uint8_t, std::string> read_u8(const Node& n) {
  return read_uint<std::uint8_t>(n);
}
inline std::expected<std::uint16_t, std::string> read_u16(const Node& n) {
  return read_uint<std::uint16_t>(n);
}
inline std::expected<std::uint32_t, std::string> read_u32(const Node& n) {
  return read_uint<std::uint32_t>(n);
}
inline std::expected<std::uint64_t, std::string> read_u64(const Node& n) {
  return read_uint<std::uint64_t>(n);
}

// The reader of a plain field type: bool, double, std::string or an unsigned integer.
template <class T>
std::expected<T, std::string> read_as(const Node& node) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(node);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(node);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(node);
  } else {
    static_assert(std::unsigned_integral<T>, "no plain reader for this type; pass a reader");
    return read_uint<T>(node);
  }
}

// What an enumeration written as an object {"text": payload} may carry as its payload.
enum class UnitPayload : std::uint8_t { null_only, null_or_empty_object };

// The text of an enumeration value: a string, or the only key of an object whose value is an
// allowed payload.
std::expected<std::string_view, std::string> read_enum_text(const Node& node, UnitPayload payload);

// `parse_text` maps a text to std::optional<E>; any text it does not know is an error.
template <class Parse>
auto read_enum(const Node& node, Parse parse_text, std::string_view enum_name,
               UnitPayload payload = UnitPayload::null_only)
    -> std::expected<typename std::invoke_result_t<Parse, std::string_view>::value_type,
                     std::string> {
  const auto text = read_enum_text(node, payload);
  if (!text) return std::unexpected("enum " + std::string(enum_name) + ": " + text.error());
  if (auto value = parse_text(*text)) return *value;
  return std::unexpected("unknown variant \"" + std::string(*text) + "\" of enum " +
                         std::string(enum_name));
}

// A reader callable for Record::read.
template <class Parse>
auto enum_reader(Parse parse_text, std::string_view enum_name,
                 UnitPayload payload = UnitPayload::null_only) {
  return [parse_text, enum_name, payload](const Node& node) {
    return read_enum(node, parse_text, enum_name, payload);
  };
}

// The tag of a tagged union: the string member `tag_key` of an object (anywhere among its
// members), or the first element of an array.
std::expected<std::string_view, std::string> read_tag(const Node& node,
                                                      std::string_view tag_key = "type");

enum class Presence : std::uint8_t { required, optional };

struct Field {
  std::string_view key;
  Presence presence = Presence::required;
};

enum class ArrayForm : std::uint8_t {
  every_field,                  // exactly one element per field
  trailing_optional_omittable,  // optional fields at the end may be left off
};

// What open() does with an object member the shape does not declare. Duplicates are refused
// either way: parse() never builds an object with a repeated key, at any depth.
enum class UnknownMembers : std::uint8_t { refuse, ignore };

struct RecordShape {
  std::string_view name;          // for error texts, "struct VideoHeader"
  std::span<const Field> fields;  // in declaration order
  ArrayForm array_form = ArrayForm::every_field;
  // For a variant of a tagged union: the object's tag member and the array's first element
  // are the tag, not fields.
  std::string_view tag_key = {};
  // Documents written by others that may grow new members (the update manifest) ignore them.
  UnknownMembers unknown = UnknownMembers::refuse;
};

// A record given as an object or a positional array. open() refuses unknown members (unless
// the shape ignores them), a wrong number of elements, and missing or null required fields; a
// missing or null optional field is absent. The reads then convert fields one by one; the first
// failure is kept and later reads do nothing, so a reader is a straight list of reads ending in
// finish(). The Record refers to the node and the shape's fields, which must outlive it.
class Record {
 public:
  static std::expected<Record, std::string> open(const Node& node, const RecordShape& shape);

  // `out` is std::optional<T> for an optional field (absent leaves it empty).
  template <class T>
  Record& read(std::string_view key, T& out) {
    return read(key, out, [](const Node& n) { return read_as<T>(n); });
  }
  template <class T>
  Record& read(std::string_view key, std::optional<T>& out) {
    return read(key, out, [](const Node& n) { return read_as<T>(n); });
  }
  template <class T, class Reader>
  Record& read(std::string_view key, T& out, const Reader& reader) {
    if (const Node* node = present(key, Presence::required)) store(key, out, reader(*node));
    return *this;
  }
  template <class T, class Reader>
  Record& read(std::string_view key, std::optional<T>& out, const Reader& reader) {
    out.reset();
    if (const Node* node = present(key, Presence::optional)) store(key, out, reader(*node));
    return *this;
  }

  std::expected<void, std::string> finish() const;

 private:
  Record(const RecordShape& shape, std::vector<const Node*> slots)
      : shape_(shape), slots_(std::move(slots)) {}

  // The field's node, or nullptr when it is absent or a read has failed already.
  const Node* present(std::string_view key, Presence expected);

  template <class T, class U>
  void store(std::string_view key, T& out, std::expected<U, std::string>&& value) {
    if (value) {
      out = std::move(*value);
    } else {
      fail(key, value.error());
    }
  }
  void fail(std::string_view key, std::string_view error);

  RecordShape shape_;
  std::vector<const Node*> slots_;  // per field; nullptr when absent
  std::string error_;
};

}  // namespace orvo::json
