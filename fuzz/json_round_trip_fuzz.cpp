// The JSON reader and writer against each other: whatever parse_value accepts, write must turn
// into a text that reads back to the same value (non-finite floats become null, as the writer
// promises) and that the strict reader accepts with the same content. Whatever the strict reader
// accepts, nlohmann must accept with the same content. The first eight bytes also drive the
// float formatter, whose text must read back to the same double.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json_writer.h"
#include "json/strict_reader.h"
#include "json/value_reader.h"
#include "support/fuzz_check.h"

namespace fuzz = orvo::fuzz;
using nlohmann::json;
using Kind = orvo::json::Node::Kind;

namespace {

// Non-finite floats as the writer writes them.
json normalised(const json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value)
      out.push_back(normalised(element));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = normalised(it.value());
    return out;
  }
  return value;
}

// Equal types and values, floats bit for bit (so -0.0 is not 0.0). Integers compare by value:
// nlohmann reads "-0" as a signed 0, which the writer writes, and reads back, as unsigned 0.
bool identical(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identical(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !identical(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool same_double(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The strict tree holds what the nlohmann value holds. Integers the strict reader saw written
// "-0" are nlohmann's integer 0.
bool tree_matches(const orvo::json::Node& node, const json& value) {
  switch (node.kind()) {
    case Kind::null:
      return value.is_null();
    case Kind::boolean:
      return value.is_boolean() && value.get<bool>() == node.boolean();
    case Kind::string:
      return value.is_string() && value.get_ref<const std::string&>() == node.string();
    case Kind::number:
      if (value.is_number_unsigned())
        return node.integer_syntax() &&
               node.number_text() == std::to_string(value.get<std::uint64_t>());
      if (value.is_number_integer()) {
        const auto integer = value.get<std::int64_t>();
        const std::string text = integer == 0 ? "-0" : std::to_string(integer);
        return node.integer_syntax() && node.number_text() == text;
      }
      return value.is_number_float() && same_double(node.number(), value.get<double>());
    case Kind::array: {
      if (!value.is_array() || value.size() != node.elements().size()) return false;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!tree_matches(node.elements()[i], value[i])) return false;
      }
      return true;
    }
    case Kind::object: {
      if (!value.is_object() || value.size() != node.members().size()) return false;
      for (const auto& member : node.members()) {
        const auto it = value.find(member.key);
        if (it == value.end() || !tree_matches(member.value, *it)) return false;
      }
      return true;
    }
  }
  return false;
}

void check_float_text(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return;
  double value = 0;
  std::memcpy(&value, data, sizeof value);
  const std::string text = orvo::json::format_double(value);
  if (!std::isfinite(value)) {
    fuzz::check(text == "null", "a non-finite float is not written null", text);
    return;
  }
  fuzz::check(text.find_first_of(".e") != std::string::npos, "a float without fraction or exponent",
              text);
  // libc++ 16 has no floating-point from_chars; strtod reads in the "C" locale here.
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  fuzz::check(end == text.c_str() + text.size() && same_double(back, value),
              "a written float reads back different", text);
  const auto parsed = orvo::json::parse_value(text);
  fuzz::check(parsed && parsed->is_number_float() && same_double(parsed->get<double>(), value),
              "nlohmann reads a written float different", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_float_text(data, size);

  if (const auto strict = orvo::json::parse(input)) {
    const auto loose = orvo::json::parse_value(input);
    if (!loose) fuzz::fail("the strict reader accepted what parse_value refused", loose.error());
    fuzz::check(tree_matches(*strict, *loose), "the strict tree differs from the nlohmann value");
  }

  const auto value = orvo::json::parse_value(input);
  if (!value) return 0;
  const std::string written = orvo::json::write(*value);
  const auto again = orvo::json::parse_value(written);
  if (!again) fuzz::fail("the written text does not read back", written);
  fuzz::check(identical(normalised(*value), *again), "the written text reads back changed",
              written);
  fuzz::check(orvo::json::write(*again) == written, "writing the read-back value differs", written);
  const auto strict = orvo::json::parse(written);
  if (!strict) fuzz::fail("the strict reader refused written JSON", strict.error());
  fuzz::check(tree_matches(*strict, *again), "the strict tree of written JSON differs", written);
  return 0;
}
