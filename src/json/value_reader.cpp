#include "json/value_reader.h"

#include "text/utf8.h"

namespace orvo::json {

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to report; they never make a document deeper.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string nesting_error_text() {
  return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
}

std::expected<nlohmann::json, std::string> parse_value(std::string_view text) {
  if (nests_deeper_than(text, kMaxDepth)) return std::unexpected(nesting_error_text());
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    // The description quotes the bytes last read, which may be half a character.
    return std::unexpected(text::to_valid_utf8(error.what()));
  }
}

std::expected<nlohmann::json, std::string> parse_value(std::span<const std::uint8_t> bytes) {
  return parse_value(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace orvo::json
