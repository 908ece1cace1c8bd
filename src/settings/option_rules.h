// The small rules both programs share: option lookup on the command line, the texts of the
// remote transport, the access password rule and random access passwords. None keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/random.h"

namespace orvo::settings {

// The value after the first argument equal to `flag`, whatever it holds (even another option's
// name). No "--flag=value" form, no abbreviation, no case folding.
std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view flag);
// True when any argument, the program path and other options' values included, equals `flag`.
bool has_flag(std::span<const std::string> args, std::string_view flag);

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
