#include "json/value_reader.h"

#include "text/utf8.h"

namespace orvo::json {

namespace {

// What a first pass over the text finds before the library sees it.
struct Scan {
  enum class Fault : std::uint8_t { none, too_deep, nul_outside_string };
  Fault fault = Fault::none;
  std::size_t position = 0;
};

// One pass, no allocation: counts the nesting of brackets outside strings and, when asked, finds
// a NUL byte outside a string, whichever comes first. nlohmann takes such a NUL for the end of
// the input, so `{"fps":45}` followed by a NUL and anything at all would read as one document.
// Inside a string a raw NUL is a control character, which the library refuses itself.
Scan scan(std::string_view text, std::size_t depth_limit, bool refuse_nul) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
        if (++depth > depth_limit) return {Scan::Fault::too_deep, i};
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to report; they never make a document deeper.
        if (depth > 0) --depth;
        break;
      case '\0':
        if (refuse_nul) return {Scan::Fault::nul_outside_string, i};
        break;
      default:
        break;
    }
  }
  return {};
}

// Counted from 1, as the library counts the bytes in its own descriptions.
std::string nul_error_text(std::size_t position) {
  return "parse error at byte " + std::to_string(position + 1) + ": NUL byte outside a string";
}

}  // namespace

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  return scan(text, limit, /*refuse_nul=*/false).fault == Scan::Fault::too_deep;
}

std::string nesting_error_text() {
  return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
}

std::expected<nlohmann::json, std::string> parse_value(std::string_view text) {
  switch (const Scan found = scan(text, kMaxDepth, /*refuse_nul=*/true); found.fault) {
    case Scan::Fault::too_deep:
      return std::unexpected(nesting_error_text());
    case Scan::Fault::nul_outside_string:
      return std::unexpected(nul_error_text(found.position));
    case Scan::Fault::none:
      break;
  }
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
