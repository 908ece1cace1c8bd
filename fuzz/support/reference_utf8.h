// A second UTF-8 checker, written from the table of well-formed byte sequences rather than by
// decoding code points, so that it shares no logic with text/utf8.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::fuzz {

struct ByteRange {
  unsigned char low;
  unsigned char high;
};

struct SequenceForm {
  ByteRange lead;
  std::size_t length;
  ByteRange second;  // the other trailing bytes are always 80..BF
};

inline constexpr ByteRange kTrail{0x80, 0xBF};
inline constexpr SequenceForm kForms[] = {
    {{0x00, 0x7F}, 1, {}},           {{0xC2, 0xDF}, 2, kTrail},
    {{0xE0, 0xE0}, 3, {0xA0, 0xBF}}, {{0xE1, 0xEC}, 3, kTrail},
    {{0xED, 0xED}, 3, {0x80, 0x9F}}, {{0xEE, 0xEF}, 3, kTrail},
    {{0xF0, 0xF0}, 4, {0x90, 0xBF}}, {{0xF1, 0xF3}, 4, kTrail},
    {{0xF4, 0xF4}, 4, {0x80, 0x8F}},
};

inline bool in_range(unsigned char byte, ByteRange range) {
  return byte >= range.low && byte <= range.high;
}

inline std::size_t reference_sequence_length(std::string_view rest) {
  if (rest.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  for (const SequenceForm& form : kForms) {
    if (!in_range(at(0), form.lead)) continue;
    if (form.length == 1) return 1;
    if (rest.size() < form.length || !in_range(at(1), form.second)) return 0;
    for (std::size_t i = 2; i < form.length; ++i) {
      if (!in_range(at(i), kTrail)) return 0;
    }
    return form.length;
  }
  return 0;
}

inline bool reference_is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = reference_sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

// The text with each byte that starts no well-formed sequence replaced by U+FFFD.
inline std::string reference_replace_invalid(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t length = reference_sequence_length(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace orvo::fuzz
