#include "bin/quillet-windows/console_options.h"

#include <concepts>

#include "platform/secure_wipe.h"
#include "settings/option_rules.h"
#include "text/utf8.h"

namespace orvo::console {
namespace {

// The help keeps the program's Windows name, so it reads the same wherever the host runs.
constexpr std::string_view kUsageText =
    "Orvo Windows host\n"
    "\n"
    "Usage:\n"
    "  quillet-windows.exe [--port 8787] [--fps 30] [--password <password>]\n"
    "                        [--lan] [--jpeg-width 1920] [--jpeg-quality 75]\n"
    "\n"
    "Options:\n"
    "  --port <n>          HTTP/WS port on the loopback interface (default 8787)\n"
    "  --fps <n>           HEVC/fMP4 pacing, 1..=60; JPEG capped at 20 (default 30)\n"
    "  --password <value>  Access password (default: random, printed on start)\n"
    "  --lan               Bind beyond loopback for LAN access (off by default)\n"
    "  --jpeg-width <n>    JPEG encode width cap, 640..=3840 (default 1920)\n"
    "  --jpeg-quality <n>  JPEG quality, 30..=95 (default 75)\n"
    "\n"
    "Options can also be set with QUILLET_PORT / QUILLET_FPS / QUILLET_PASSWORD /\n"
    "QUILLET_JPEG_WIDTH / QUILLET_JPEG_QUALITY / QUILLET_LAN environment variables.\n"
    "The browser UI is served at http://127.0.0.1:<port>.\n";

// A numeric option: where its text comes from and what a text that is no number gives.
struct NumberOption {
  std::string_view flag;
  std::string_view variable;
  std::string_view default_text;
  std::string_view invalid_text;
};

constexpr NumberOption kPort{"--port", "QUILLET_PORT", "8787", "端口无效"};
constexpr NumberOption kFps{"--fps", "QUILLET_FPS", "30", "FPS 无效"};
constexpr NumberOption kJpegWidth{"--jpeg-width", "QUILLET_JPEG_WIDTH", "1920", "JPEG 宽度无效"};
constexpr NumberOption kJpegQuality{"--jpeg-quality", "QUILLET_JPEG_QUALITY", "75",
                                    "JPEG 质量无效"};

constexpr std::uint32_t kMinJpegWidth = 640;
constexpr std::uint32_t kMaxJpegWidth = 3840;
constexpr std::uint8_t kMinJpegQuality = 30;
constexpr std::uint8_t kMaxJpegQuality = 95;

std::string option_text(std::span<const std::string> args, const EnvironmentLookup& environment,
                        const NumberOption& option) {
  return settings::option_or_variable(args, environment, option.flag, option.variable)
      .value_or(std::string(option.default_text));
}

template <std::unsigned_integral T>
std::expected<T, std::string> read_number(std::span<const std::string> args,
                                          const EnvironmentLookup& environment,
                                          const NumberOption& option) {
  const auto value = settings::parse_decimal<T>(option_text(args, environment, option));
  if (!value) return std::unexpected(std::string(option.invalid_text));
  return *value;
}

template <std::unsigned_integral T>
std::expected<T, std::string> within(T value, T low, T high, std::string_view out_of_range) {
  if (value < low || value > high) return std::unexpected(std::string(out_of_range));
  return value;
}

// A browser submits the login's password as UTF-8, so a password of other bytes could never be
// entered; refusing it beats printing a password nobody can use.
std::expected<platform::SecretString, std::string> read_password(
    std::span<const std::string> args, const EnvironmentLookup& environment) {
  auto given = password_option(args, environment);
  if (!given) return settings::generate_password();
  if (!text::is_valid_utf8(*given)) {
    platform::secure_wipe(*given);
    return std::unexpected("访问密码不是有效的 UTF-8 文本");
  }
  return std::move(*given);
}

bool read_lan(std::span<const std::string> args, const EnvironmentLookup& environment) {
  if (settings::has_flag(args, "--lan")) return true;
  return settings::text_variable(environment, "QUILLET_LAN") == "1";
}

std::expected<ConsoleOptions, std::string> read_options(std::span<const std::string> args,
                                                        const EnvironmentLookup& environment) {
  ConsoleOptions options;

  const auto port = read_number<std::uint16_t>(args, environment, kPort);
  if (!port) return std::unexpected(port.error());
  options.port = *port;

  const auto fps = read_number<std::uint8_t>(args, environment, kFps);
  if (!fps) return std::unexpected(fps.error());
  options.fps = *fps;

  auto width = read_number<std::uint32_t>(args, environment, kJpegWidth);
  if (width) {
    width = within(*width, kMinJpegWidth, kMaxJpegWidth, "JPEG 宽度必须在 640 到 3840 之间");
  }
  if (!width) return std::unexpected(width.error());
  options.jpeg_width = *width;

  auto quality = read_number<std::uint8_t>(args, environment, kJpegQuality);
  if (quality) {
    quality = within(*quality, kMinJpegQuality, kMaxJpegQuality, "JPEG 质量必须在 30 到 95 之间");
  }
  if (!quality) return std::unexpected(quality.error());
  options.jpeg_quality = *quality;

  auto password = read_password(args, environment);
  if (!password) return std::unexpected(password.error());
  options.password = std::move(*password);

  options.lan = read_lan(args, environment);
  return options;
}

}  // namespace

std::expected<ConsoleCommand, std::string> parse_console_options(
    std::span<const std::string> args, const EnvironmentLookup& environment) {
  // Help wins over everything, even over options that would fail.
  if (settings::has_flag(args, "--help") || settings::has_flag(args, "-h")) return HelpRequest{};
  auto options = read_options(args, environment);
  if (!options) return std::unexpected(options.error());
  return std::move(*options);
}

std::optional<std::string> password_option(std::span<const std::string> args,
                                           const EnvironmentLookup& environment) {
  return settings::option_or_variable(args, environment, "--password", "QUILLET_PASSWORD");
}

std::string_view usage_text() {
  return kUsageText;
}

}  // namespace orvo::console
