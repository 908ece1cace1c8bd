// Fills the "{}" places of a message pattern in order, as the system's texts are written
// ("{}: {}", "采集就绪: {}×{} · 目标 {} FPS"). GCC 12 has no <format>; this covers what the texts
// need: text and integers, nothing else. A pattern with fewer places than values drops the
// rest; a place without a value stays "{}".
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace orvo::text {

namespace detail {

inline void append_value(std::string& out, std::string_view value) {
  out.append(value);
}
template <std::integral Integer>
void append_value(std::string& out, Integer value) {
  out.append(std::to_string(value));
}

inline void fill_next(std::string& out, std::string_view& pattern, const auto& value) {
  const std::size_t place = pattern.find("{}");
  if (place == std::string_view::npos) return;
  out.append(pattern.substr(0, place));
  append_value(out, value);
  pattern.remove_prefix(place + 2);
}

}  // namespace detail

template <class... Values>
std::string fill(std::string_view pattern, const Values&... values) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(values));
  (detail::fill_next(out, pattern, values), ...);
  out.append(pattern);
  return out;
}

}  // namespace orvo::text
