// The small rules both programs share: option lookup on the command line, the texts of the
// remote transport, the access password rule and random access passwords. None keeps state.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/random.h"

namespace orvo::settings {

// The raw bytes of an environment variable, or none when it is not set. Tests inject their own.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> process_environment(std::string_view name);

// A variable as text: one whose bytes are no UTF-8 text counts as not set, and its copy is wiped
// because it may be a password.
std::optional<std::string> text_variable(const EnvironmentLookup& environment,
                                         std::string_view name);

// The value after the first argument equal to `flag`, whatever it holds (even another option's
// name). No "--flag=value" form, no abbreviation, no case folding.
std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view flag);
// Where that value is in `args`.
std::optional<std::size_t> arg_value_index(std::span<const std::string> args,
                                           std::string_view flag);
// The value of `flag` on the command line, else the text of `variable`, else none. The result is
// built in place, never moved from a copy: a moved-from short text keeps a password's characters.
std::optional<std::string> option_or_variable(std::span<const std::string> args,
                                              const EnvironmentLookup& environment,
                                              std::string_view flag, std::string_view variable);
// True when any argument, the program path and other options' values included, equals `flag`.
bool has_flag(std::span<const std::string> args, std::string_view flag);

// The number grammar of both programs' options: one optional "+", then one or more ASCII digits
// (leading zeros are fine), nothing else, within T's range. from_chars refuses the "+", so it
// is taken off first.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || !std::ranges::all_of(text, is_digit)) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An option's value as it may be shown inside a diagnostic line, which must stay one line and
// must not steer the terminal: tab, line feed and carriage return as \t, \n and \r, every other
// control character as \xNN (C0 and DEL) or \uNNNN (C1, the line and paragraph separators),
// and each byte that is not part of well-formed UTF-8 as \xNN. Everything else is kept as it is.
std::string printable_option_value(std::string_view text);

enum class RemoteTransport : std::uint8_t { DataChannel = 0, FrpInProcess = 1 };

std::expected<RemoteTransport, std::string> parse_remote_transport(std::string_view text);
std::string_view remote_transport_text(RemoteTransport transport);

// At most 256 bytes, at least 6 characters (Unicode scalar values), no NUL.
std::expected<void, std::string> validate_access_password(std::string_view password);

// 12 bytes of the random source as 24 lowercase hexadecimal digits. A random source that fails
// leaves the program nothing safe to hand out, so it ends the program.
std::string generate_password(platform::RandomSource& source);
std::string generate_password();

}  // namespace orvo::settings
