#include "json/strict_reader.h"

#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/secure_wipe.h"
#include "text/utf8.h"

namespace orvo::json {
namespace {

// Written as an integer: an optional minus sign and digits only. Checked on the text rather than
// trusted from the lexer, which hands integers beyond 64 bits over as floats.
bool has_integer_syntax(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// Builds the tree from nlohmann's SAX events. A repeated key ends the parse at once.
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return add(Node::make_null()); }
  bool boolean(bool value) { return add(Node::make_boolean(value)); }
  bool number_integer(Json::number_integer_t value) {
    // Only a token with a minus sign arrives here, so a zero was written "-0".
    const double as_double = value == 0 ? -0.0 : static_cast<double>(value);
    return add(Node::make_number(value == 0 ? "-0" : std::to_string(value), true, as_double));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return add(Node::make_number(std::to_string(value), true, static_cast<double>(value)));
  }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return add(Node::make_number(text, has_integer_syntax(text), value));
  }
  bool string(Json::string_t& value) { return add(Node::make_string(std::move(value))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool key(Json::string_t& key) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(key).second) return fail("duplicate member " + in_quotes(key));
    frame.pending_key = std::move(key);
    return true;
  }
  bool end_object() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(Node::make_object(std::move(frame.members)));
  }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(Node::make_array(std::move(frame.elements)));
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    return fail("invalid JSON at byte " + std::to_string(position) + ": " + e.what());
  }

  std::expected<Node, std::string> result(bool parsed) {
    if (!error_.empty()) return std::unexpected(error_);
    if (!parsed || !root_) return std::unexpected("invalid JSON");
    return std::move(*root_);
  }

 private:
  struct Frame {
    Node::Kind kind;
    std::vector<Node> elements;
    std::vector<Member> members;
    std::unordered_set<std::string> keys;
    std::string pending_key;
  };

  bool open(Node::Kind kind) {
    if (frames_.size() >= kMaxDepth)
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    frames_.push_back(Frame{.kind = kind});
    return true;
  }

  bool add(Node node) {
    if (frames_.empty()) {
      root_ = std::move(node);
      return true;
    }
    Frame& top = frames_.back();
    if (top.kind == Node::Kind::object) {
      top.members.push_back(Member{std::move(top.pending_key), std::move(node)});
    } else {
      top.elements.push_back(std::move(node));
    }
    return true;
  }

  bool fail(std::string error) {
    // nlohmann's descriptions quote the bytes last read ("last read: ' \xef'"), which may be
    // half a character; the text goes on into messages shown to users and sent as JSON.
    if (error_.empty()) error_ = text::to_valid_utf8(error);
    return false;
  }

  std::vector<Frame> frames_;
  std::optional<Node> root_;
  std::string error_;
};

std::string expected_found(std::string_view expected, const Node& node) {
  return "expected " + std::string(expected) + ", found " + node.describe();
}

}  // namespace

Node Node::make_null() {
  return Node();
}

Node Node::make_boolean(bool value) {
  Node node;
  node.kind_ = Kind::boolean;
  node.boolean_ = value;
  return node;
}

Node Node::make_number(std::string text, bool integer_syntax, double value) {
  Node node;
  node.kind_ = Kind::number;
  node.text_ = std::move(text);
  node.integer_syntax_ = integer_syntax;
  node.number_ = value;
  return node;
}

Node Node::make_string(std::string value) {
  Node node;
  node.kind_ = Kind::string;
  node.text_ = std::move(value);
  return node;
}

Node Node::make_array(std::vector<Node> elements) {
  Node node;
  node.kind_ = Kind::array;
  node.elements_ = std::move(elements);
  return node;
}

Node Node::make_object(std::vector<Member> members) {
  Node node;
  node.kind_ = Kind::object;
  node.members_ = std::move(members);
  return node;
}

std::span<const Member> Node::members() const {
  return members_;
}

const Node* Node::find(std::string_view key) const {
  for (const Member& member : members_) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

void Node::wipe() {
  platform::secure_wipe(text_);
  for (Node& element : elements_) element.wipe();
  for (Member& member : members_) {
    platform::secure_wipe(member.key);
    member.value.wipe();
  }
}

std::string Node::describe() const {
  switch (kind_) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return boolean_ ? "boolean true" : "boolean false";
    case Kind::number:
      return "number " + text_;
    case Kind::string:
      return "string " + in_quotes(text_);
    case Kind::array:
      return "array of " + std::to_string(elements_.size()) + " elements";
    case Kind::object:
      return "object";
  }
  return "value";
}

std::expected<Node, std::string> parse(std::string_view text) {
  // nlohmann skips a byte order mark; only JSON whitespace may surround our value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte order mark before the value");
  // nlohmann takes a NUL byte for the end of the input; JSON allows none, not even in strings.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte at " + std::to_string(nul));
  TreeBuilder builder;
  try {
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                                  nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    return builder.result(parsed);
  } catch (const std::exception& e) {
    return std::unexpected(text::to_valid_utf8(std::string("JSON reader failed: ") + e.what()));
  }
}

std::expected<bool, std::string> read_bool(const Node& node) {
  if (node.kind() != Node::Kind::boolean) return std::unexpected(expected_found("a boolean", node));
  return node.boolean();
}

std::expected<double, std::string> read_f64(const Node& node) {
  if (node.kind() != Node::Kind::number) return std::unexpected(expected_found("f64", node));
  return node.number();
}

std::expected<std::string, std::string> read_string(const Node& node) {
  if (node.kind() != Node::Kind::string) return std::unexpected(expected_found("a string", node));
  return node.string();
}

std::expected<std::uint64_t, std::string> read_unsigned(const Node& node, std::uint64_t max,
                                                        std::string_view type_name) {
  if (node.kind() != Node::Kind::number || !node.integer_syntax() ||
      node.number_text().starts_with('-'))
    return std::unexpected(expected_found(type_name, node));
  const std::string_view text = node.number_text();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max)
    return std::unexpected(expected_found(type_name, node) + " (out of range)");
  return value;
}

std::expected<std::string_view, std::string> read_enum_text(const Node& node, UnitPayload payload) {
  if (node.kind() == Node::Kind::string) return std::string_view(node.string());
  if (node.kind() == Node::Kind::object && node.members().size() == 1) {
    const Member& only = node.members().front();
    const Node& value = only.value;
    const bool empty_object = value.kind() == Node::Kind::object && value.members().empty();
    if (value.is_null() || (payload == UnitPayload::null_or_empty_object && empty_object))
      return std::string_view(only.key);
    return std::unexpected("variant " + in_quotes(only.key) + " carries " + value.describe());
  }
  return std::unexpected(expected_found("a variant text or {\"text\": null}", node));
}

std::expected<std::string_view, std::string> read_tag(const Node& node, std::string_view tag_key) {
  const Node* tag = nullptr;
  if (node.kind() == Node::Kind::object) {
    tag = node.find(tag_key);
    if (tag == nullptr) return std::unexpected("missing tag member " + in_quotes(tag_key));
  } else if (node.kind() == Node::Kind::array) {
    if (node.elements().empty()) return std::unexpected("empty array has no tag");
    tag = &node.elements().front();
  } else {
    return std::unexpected(expected_found("a tagged object or array", node));
  }
  if (tag->kind() != Node::Kind::string)
    return std::unexpected("tag " + in_quotes(tag_key) + ": " + expected_found("a string", *tag));
  return std::string_view(tag->string());
}

std::expected<Record, std::string> Record::open(const Node& node, const RecordShape& shape) {
  const std::string name(shape.name);
  const auto fields = shape.fields;
  std::vector<const Node*> slots(fields.size(), nullptr);
  const bool tagged = !shape.tag_key.empty();

  if (node.kind() == Node::Kind::object) {
    for (const Member& member : node.members()) {
      if (tagged && member.key == shape.tag_key) continue;
      std::size_t index = 0;
      while (index < fields.size() && fields[index].key != member.key)
        ++index;
      if (index == fields.size()) {
        if (shape.unknown == UnknownMembers::ignore) continue;
        return std::unexpected(name + ": unknown field " + in_quotes(member.key));
      }
      slots[index] = &member.value;
    }
  } else if (node.kind() == Node::Kind::array) {
    auto elements = node.elements();
    if (tagged && !elements.empty()) elements = elements.subspan(1);
    std::size_t least = fields.size();
    if (shape.array_form == ArrayForm::trailing_optional_omittable) {
      while (least > 0 && fields[least - 1].presence == Presence::optional)
        --least;
    }
    if (elements.size() < least || elements.size() > fields.size()) {
      const std::string wanted =
          least == fields.size() ? std::to_string(least)
                                 : std::to_string(least) + " to " + std::to_string(fields.size());
      return std::unexpected(name + ": array of " + std::to_string(elements.size()) +
                             " fields, expected " + wanted);
    }
    for (std::size_t i = 0; i < elements.size(); ++i)
      slots[i] = &elements[i];
  } else {
    return std::unexpected(name + ": " + expected_found("an object or an array", node));
  }

  for (std::size_t i = 0; i < fields.size(); ++i) {
    const bool required = fields[i].presence == Presence::required;
    if (slots[i] != nullptr && slots[i]->is_null()) {
      if (required)
        return std::unexpected(name + ": field " + in_quotes(fields[i].key) + " is null");
      slots[i] = nullptr;
    }
    if (slots[i] == nullptr && required)
      return std::unexpected(name + ": missing field " + in_quotes(fields[i].key));
  }
  return Record(shape, std::move(slots));
}

const Node* Record::present(std::string_view key, Presence expected) {
  if (!error_.empty()) return nullptr;
  for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
    if (shape_.fields[i].key != key) continue;
    if (slots_[i] == nullptr && expected == Presence::required)
      fail(key, "optional field read as required");
    return slots_[i];
  }
  fail(key, "field not declared in the record's shape");
  return nullptr;
}

void Record::fail(std::string_view key, std::string_view error) {
  if (!error_.empty()) return;
  error_ = std::string(shape_.name) + ": field " + in_quotes(key) + ": " + std::string(error);
}

std::expected<void, std::string> Record::finish() const {
  if (!error_.empty()) return std::unexpected(error_);
  return {};
}

}  // namespace orvo::json
