#include "server/login_record.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "text/utf8.h"

namespace orvo::server {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kRecordName = "struct Login: ";

struct SyntaxFault {
  std::size_t at;
  std::string_view what;
};

using Scanned = std::expected<std::size_t, SyntaxFault>;  // the position after what was read

std::unexpected<SyntaxFault> syntax_fault(std::size_t at, std::string_view what) {
  return std::unexpected(SyntaxFault{at, what});
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at]))
    ++at;
  return at;
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (is_digit(text, at))
    ++at;
  return at;
}

// "line 1, column 13": lines and columns counted from 1, columns in bytes.
std::string place_of(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const auto line = 1 + std::ranges::count(before, '\n');
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::optional<char32_t> hex_quad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  char32_t value = 0;
  for (const char c : text.substr(at, 4)) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// The code point of the \u escape at `at` (its backslash), with the low half of a surrogate
// pair that follows it, and the position after them.
std::expected<std::pair<char32_t, std::size_t>, SyntaxFault> unicode_escape(std::string_view text,
                                                                            std::size_t at) {
  const auto high = hex_quad(text, at + 2);
  if (!high) return syntax_fault(at, "invalid \\u escape; four hexadecimal digits must follow");
  if (*high >= 0xDC00 && *high <= 0xDFFF)
    return syntax_fault(at, "a low surrogate escape without a high one before it");
  if (*high < 0xD800 || *high > 0xDBFF) return std::pair{*high, at + 6};
  const std::size_t next = at + 6;
  const auto low = text.substr(next, 2) == "\\u" ? hex_quad(text, next + 2) : std::nullopt;
  if (!low || *low < 0xDC00 || *low > 0xDFFF)
    return syntax_fault(next, "a high surrogate escape must be followed by a low one");
  return std::pair{0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00), next + 6};
}

// Hands the code point's UTF-8 to `sink` from a buffer that is cleared afterwards, since the
// text may be the password.
template <class Sink>
void put_code_point(char32_t code, Sink& sink) {
  char bytes[4];
  std::size_t length = 0;
  if (code < 0x80) {
    bytes[length++] = static_cast<char>(code);
  } else if (code < 0x800) {
    bytes[length++] = static_cast<char>(0xC0 | (code >> 6));
    bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes[length++] = static_cast<char>(0xE0 | (code >> 12));
    bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes[length++] = static_cast<char>(0xF0 | (code >> 18));
    bytes[length++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
  }
  sink(std::string_view(bytes, length));
  platform::secure_wipe(bytes, sizeof bytes);
}

// The escape at `at` (its backslash): its character goes to `sink`.
template <class Sink>
Scanned escape(std::string_view text, std::size_t at, Sink& sink) {
  if (at + 1 >= text.size()) return syntax_fault(at + 1, "unexpected end of input in a string");
  constexpr std::string_view kNamed = "\"\\/bfnrt";
  constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
  if (const std::size_t named = kNamed.find(text[at + 1]); named != std::string_view::npos) {
    sink(kMeant.substr(named, 1));
    return at + 2;
  }
  if (text[at + 1] != 'u') return syntax_fault(at, "invalid escape in a string");
  const auto code = unicode_escape(text, at);
  if (!code) return std::unexpected(code.error());
  put_code_point(code->first, sink);
  return code->second;
}

// The string whose opening quote is at `at`; its text goes to `sink` in pieces, each run of
// plain bytes as it is written.
template <class Sink>
Scanned scan_string(std::string_view text, std::size_t at, Sink&& sink) {
  std::size_t run = ++at;
  while (true) {
    if (at >= text.size()) return syntax_fault(at, "unexpected end of input in a string");
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"') {
      sink(text.substr(run, at - run));
      return at + 1;
    }
    if (byte < 0x20) return syntax_fault(at, "control character in a string; it must be escaped");
    if (byte == '\\') {
      sink(text.substr(run, at - run));
      const auto after = escape(text, at, sink);
      if (!after) return after;
      at = run = *after;
    } else if (byte < 0x80) {
      ++at;
    } else {
      const std::size_t length = text::utf8_sequence_length(text.substr(at));
      if (length == 0) return syntax_fault(at, "ill-formed UTF-8 in a string");
      at += length;
    }
  }
}

Scanned skip_string(std::string_view text, std::size_t at) {
  return scan_string(text, at, [](std::string_view) {});
}

// The significant digits of 2^1024 - 2^970, the least number that rounds to infinity as a double
// (halfway between the largest double and 2^1024, which rounds to even: up). Its first digit
// stands for 10^308.
constexpr std::string_view kOverflowDigits =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179"
    "7758720709633028641669288791094655554785194040263065748867150582068190890200070838367627385"
    "4845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342"
    "711559699508093042880177904174497792";
constexpr long long kOverflowPower = 308;

// Whether the significant digits of `mantissa` from its first one at `first` (the point skipped)
// are at least those of the least number that overflows.
bool at_least_overflow_digits(std::string_view mantissa, std::size_t first) {
  std::size_t matched = 0;
  for (std::size_t i = first; i < mantissa.size(); ++i) {
    const char c = mantissa[i];
    if (c == '.') continue;
    if (matched == kOverflowDigits.size()) {
      if (c != '0') return true;
      continue;
    }
    if (c != kOverflowDigits[matched]) return c > kOverflowDigits[matched];
    ++matched;
  }
  return matched == kOverflowDigits.size();
}

// A number beyond the range of a double is refused, as the JSON readers do; one below it (a tiny
// fraction that comes out as zero) is not. Decided on the written digits, exactly, without a
// conversion (or a locale, or a copy): the power of ten of the number's first significant digit,
// and then its digits, against those of the least number that overflows.
bool overflows_a_double(std::string_view number) {
  if (number.front() == '-') number.remove_prefix(1);
  const std::size_t exponent_at = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(0, exponent_at);
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;  // zero
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  long long power = first < point ? static_cast<long long>(point - first) - 1
                                  : -static_cast<long long>(first - point);
  if (exponent_at < number.size()) {
    std::string_view written = number.substr(exponent_at + 1);
    const bool negative = written.front() == '-';
    if (negative || written.front() == '+') written.remove_prefix(1);
    long long exponent = 0;
    for (const char c : written)
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    power += negative ? -exponent : exponent;
  }
  if (power != kOverflowPower) return power > kOverflowPower;
  return at_least_overflow_digits(mantissa, first);
}

Scanned scan_number(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  if (text[at] == '-') ++at;
  if (!is_digit(text, at)) return syntax_fault(at, "invalid number; a digit must follow");
  at = text[at] == '0' ? at + 1 : skip_digits(text, at);
  if (at < text.size() && text[at] == '.') {
    if (!is_digit(text, ++at)) return syntax_fault(at, "invalid number; a digit must follow '.'");
    at = skip_digits(text, at);
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    if (++at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!is_digit(text, at)) return syntax_fault(at, "invalid number; exponent without digits");
    at = skip_digits(text, at);
  }
  if (overflows_a_double(text.substr(start, at - start)))
    return syntax_fault(start, "number beyond the range of a double");
  return at;
}

Scanned scan_literal(std::string_view text, std::size_t at) {
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (text.substr(at, literal.size()) == literal) return at + literal.size();
  }
  return syntax_fault(at, "invalid literal");
}

// A value that is no object or array.
Scanned scan_scalar(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '"') return skip_string(text, at);
  if (c == '-' || (c >= '0' && c <= '9')) return scan_number(text, at);
  if (c == 't' || c == 'f' || c == 'n') return scan_literal(text, at);
  return syntax_fault(at, "unexpected character; expected a value");
}

// The whole text as one JSON value, without recursion: `open` holds the brackets of the
// objects and arrays the walk is inside.
std::expected<void, SyntaxFault> check_syntax(std::string_view text) {
  std::size_t at = 0;
  if (!text.empty() && text.front() == kByteOrderMark.front()) {
    // A byte order mark is read past, as the JSON library does; the record then refuses it.
    if (!text.starts_with(kByteOrderMark)) return syntax_fault(0, "invalid byte order mark");
    at = kByteOrderMark.size();
  }
  enum class Want : std::uint8_t { value, value_or_end, key_or_end, key, colon, comma_or_end };
  Want want = Want::value;
  std::vector<char> open;
  while (true) {
    at = skip_blanks(text, at);
    if (want == Want::comma_or_end && open.empty()) {
      if (at == text.size()) return {};
      return syntax_fault(at, "unexpected text after the value");
    }
    if (at == text.size()) {
      return syntax_fault(at, want == Want::value ? "unexpected end of input; expected a value"
                                                  : "unexpected end of input");
    }
    const char c = text[at];
    const char closing = open.empty() ? '\0' : open.back() == '{' ? '}' : ']';
    if ((want == Want::value_or_end || want == Want::key_or_end || want == Want::comma_or_end) &&
        c == closing) {
      open.pop_back();
      ++at;
      want = Want::comma_or_end;
      continue;
    }
    switch (want) {
      case Want::value:
      case Want::value_or_end: {
        if (c == '{' || c == '[') {
          open.push_back(c);
          ++at;
          want = c == '{' ? Want::key_or_end : Want::value_or_end;
          continue;
        }
        const auto after = scan_scalar(text, at);
        if (!after) return std::unexpected(after.error());
        at = *after;
        want = Want::comma_or_end;
        continue;
      }
      case Want::key_or_end:
      case Want::key: {
        if (c != '"') return syntax_fault(at, "expected a member name in quotes");
        const auto after = skip_string(text, at);
        if (!after) return std::unexpected(after.error());
        at = *after;
        want = Want::colon;
        continue;
      }
      case Want::colon:
        if (c != ':') return syntax_fault(at, "expected ':' after a member name");
        ++at;
        want = Want::value;
        continue;
      case Want::comma_or_end:
        if (c != ',') {
          return syntax_fault(at, closing == '}' ? "expected ',' or '}' after a member"
                                                 : "expected ',' or ']' after an element");
        }
        ++at;
        want = closing == '}' ? Want::key : Want::value;
        continue;
    }
  }
}

// The kind of the value that begins with `c`, without its text: a refused value may be the
// password written the wrong way.
std::string_view kind_of(char c) {
  switch (c) {
    case '"':
      return "a string";
    case '{':
      return "an object";
    case '[':
      return "an array";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

std::unexpected<std::string> record_fault(std::string_view what) {
  return std::unexpected(std::string(kRecordName) + std::string(what));
}

// The password's string at `at` in a text whose syntax is known to be sound, decoded into room
// reserved for it up front (the decoded text is never longer than the written one), so the
// text never moves to a larger buffer and leaves the old one behind.
std::expected<std::pair<platform::SecretString, std::size_t>, std::string> read_password_value(
    std::string_view text, std::size_t at) {
  if (text[at] == 'n') return record_fault("field \"password\" is null");
  if (text[at] != '"') {
    return record_fault("field \"password\": expected a string, found " +
                        std::string(kind_of(text[at])));
  }
  const std::size_t end = *skip_string(text, at);
  platform::SecretString password;
  password.reserve(end - at - 2);
  (void)scan_string(text, at, [&password](std::string_view piece) { password.append(piece); });
  return std::pair{std::move(password), end};
}

std::expected<platform::SecretString, std::string> read_object(std::string_view text,
                                                               std::size_t at) {
  std::optional<platform::SecretString> password;
  at = skip_blanks(text, at);
  while (text[at] != '}') {
    std::string key;
    at = *scan_string(text, at, [&key](std::string_view piece) { key += piece; });
    if (key != "password") return record_fault("unknown field \"" + key + "\"");
    if (password) return record_fault("duplicate field \"password\"");
    at = skip_blanks(text, skip_blanks(text, at) + 1);  // past the colon
    auto value = read_password_value(text, at);
    if (!value) return std::unexpected(std::move(value.error()));
    password = std::move(value->first);
    at = skip_blanks(text, value->second);
    if (text[at] == ',') at = skip_blanks(text, at + 1);
  }
  if (!password) return record_fault("missing field \"password\"");
  return std::move(*password);
}

std::expected<platform::SecretString, std::string> read_array(std::string_view text,
                                                              std::size_t at) {
  at = skip_blanks(text, at);
  if (text[at] == ']') return record_fault("array of 0 fields, expected 1");
  auto value = read_password_value(text, at);
  if (!value) return std::unexpected(std::move(value.error()));
  if (text[skip_blanks(text, value->second)] == ',')
    return record_fault("array of more than 1 field, expected 1");
  return std::move(value->first);
}

// The record of a text whose syntax is known to be sound.
std::expected<platform::SecretString, std::string> read_record(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return record_fault("byte order mark before the value");
  const std::size_t at = skip_blanks(text, 0);
  if (text[at] == '{') return read_object(text, at + 1);
  if (text[at] == '[') return read_array(text, at + 1);
  return record_fault("expected an object or an array, found " + std::string(kind_of(text[at])));
}

}  // namespace

std::expected<platform::SecretString, LoginRecordFault> read_login_record(std::string_view body) {
  if (const auto syntax = check_syntax(body); !syntax) {
    return std::unexpected(LoginRecordFault{
        LoginRecordFault::Kind::syntax,
        place_of(body, syntax.error().at) + ": " + std::string(syntax.error().what)});
  }
  auto record = read_record(body);
  if (!record)
    return std::unexpected(LoginRecordFault{LoginRecordFault::Kind::record, record.error()});
  return std::move(*record);
}

}  // namespace orvo::server
