// The console program's whole configuration: its command line and environment variables, read
// once at start. It has no settings file, so nothing here is stored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/secure_wipe.h"
#include "settings/option_rules.h"

namespace orvo::console {

struct ConsoleOptions {
  std::uint16_t port = 0;  // 0 lets the system choose a free port
  std::uint8_t fps = 0;    // create_server enforces 1 to 60
  std::uint32_t jpeg_width = 0;
  std::uint8_t jpeg_quality = 0;
  platform::SecretString password;
  bool lan = false;
};

// --help or -h was given: print the usage text and end with success.
struct HelpRequest {};

using ConsoleCommand = std::variant<HelpRequest, ConsoleOptions>;

using settings::EnvironmentLookup;
using settings::process_environment;

// `args` starts with the program path. The error is the text the program ends with.
std::expected<ConsoleCommand, std::string> parse_console_options(
    std::span<const std::string> args, const EnvironmentLookup& environment = process_environment);

// The value of --password, else QUILLET_PASSWORD (an empty value included), else none.
std::optional<std::string> password_option(
    std::span<const std::string> args, const EnvironmentLookup& environment = process_environment);

// Written to standard output in one piece for a help request.
std::string_view usage_text();

}  // namespace orvo::console
