#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "text/utf8.h"

namespace orvo::json {
namespace {

// Shortest round-trip digits of a finite, non-zero magnitude and the decimal exponent of the
// first digit: value = 0.d1d2d3... x 10^point.
struct Digits {
  char text[32];
  int length = 0;
  int point = 0;
};

Digits shortest_digits(double magnitude) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  Digits digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.text[digits.length++] = c;
  }
  while (digits.length > 1 && digits.text[digits.length - 1] == '0')
    --digits.length;
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  const char* first = exponent_text.data();
  if (*first == '+') ++first;
  std::from_chars(first, exponent_text.data() + exponent_text.size(), exponent);
  digits.point = exponent + 1;
  return digits;
}

void append_digits(std::string& out, const Digits& d) {
  const std::string_view text(d.text, static_cast<std::size_t>(d.length));
  if (d.point > 16 || d.point <= -5) {
    // Exponent form: 1e-7, 1.5e20.
    out += text[0];
    if (d.length > 1) {
      out += '.';
      out += text.substr(1);
    }
    out += 'e';
    out += std::to_string(d.point - 1);
  } else if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += text;
  } else if (d.point >= d.length) {
    out += text;
    out.append(static_cast<std::size_t>(d.point - d.length), '0');
    out += ".0";
  } else {
    out += text.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += text.substr(static_cast<std::size_t>(d.point));
  }
}

template <class Json>
void append_value(std::string& out, const Json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case Type::number_float:
      append_double(out, value.template get<double>());
      return;
    case Type::string:
      append_string(out, value.template get_ref<const std::string&>());
      return;
    case Type::binary:
      // Never produced by the host; written like nlohmann writes it as a value.
      out += "null";
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

void append_line_break(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <class Json>
void append_indented(std::string& out, const Json& value, int depth) {
  using Type = nlohmann::json::value_t;
  if (value.type() == Type::array && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      append_line_break(out, depth + 1);
      append_indented(out, element, depth + 1);
    }
    append_line_break(out, depth);
    out += ']';
  } else if (value.type() == Type::object && !value.empty()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      append_line_break(out, depth + 1);
      append_string(out, it.key());
      out += ": ";
      append_indented(out, it.value(), depth + 1);
    }
    append_line_break(out, depth);
    out += '}';
  } else {
    append_value(out, value);
  }
}

}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out += "0.0";
    return;
  }
  append_digits(out, shortest_digits(magnitude));
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = orvo::text::utf8_sequence_length(text.substr(i));
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void append(std::string& out, const nlohmann::json& value) {
  append_value(out, value);
}
void append(std::string& out, const nlohmann::ordered_json& value) {
  append_value(out, value);
}

std::string write(const nlohmann::json& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string write_indented(const nlohmann::json& value) {
  std::string out;
  append_indented(out, value, 0);
  return out;
}

std::string write_indented(const nlohmann::ordered_json& value) {
  std::string out;
  append_indented(out, value, 0);
  return out;
}

std::vector<std::uint8_t> write_bytes(const nlohmann::json& value) {
  // Replies are small; one allocation of this size covers most of them.
  std::string text;
  text.reserve(128);
  append(text, value);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string write(const nlohmann::ordered_json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace orvo::json
