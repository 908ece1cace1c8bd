// UTF-8 checks and character rules shared by the JSON writer, the clipboard rules and the
// updater's texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::text {

// Length of the well-formed UTF-8 sequence at the start of `rest` (1 to 4), or 0 when it is not
// well formed (truncated, overlong, a surrogate or above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view rest);

bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed part replaced by U+FFFD, one per maximal subpart as the
// Unicode Standard and the WHATWG decoder do it (a truncated sequence is one, a stray
// continuation byte or an impossible lead byte one each). For descriptions made by libraries
// and the system (JSON reader, curl, OpenSSL, strerror) before they enter a text that is shown
// or sent as JSON: they may quote raw input bytes or come in another locale's encoding.
std::string to_valid_utf8(std::string_view bytes);

// The code point of the well-formed sequence at the start of `rest` and its length; length 0
// when it is not well formed.
struct DecodedChar {
  char32_t code = 0;
  std::size_t length = 0;
};
DecodedChar decode_utf8(std::string_view rest);

// Unicode's White_Space property.
bool is_white_space(char32_t code);
// True when any character of the text has the White_Space property.
bool contains_white_space(std::string_view text);
// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The first `count` characters (Unicode scalar values) of well-formed UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t count);

}  // namespace orvo::text
