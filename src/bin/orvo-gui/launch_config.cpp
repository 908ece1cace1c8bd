#include "bin/orvo-gui/launch_config.h"

#include <concepts>
#include <cstdint>
#include <utility>

#include "hevc_engine/encoder_preference.h"
#include "platform/secure_wipe.h"
#include "settings/option_rules.h"

namespace orvo::gui {
namespace {

// A numeric option: where its text comes from and the reason its warning gives.
struct NumberOption {
  std::string_view flag;
  std::string_view variable;
  std::string_view invalid_reason;
};

constexpr NumberOption kPort{"--port", "QUILLET_PORT", "端口无效"};
constexpr NumberOption kFps{"--fps", "QUILLET_FPS", "FPS 无效"};
constexpr NumberOption kJpegWidth{"--jpeg-width", "QUILLET_JPEG_WIDTH", "JPEG 宽度无效"};
constexpr NumberOption kJpegQuality{"--jpeg-quality", "QUILLET_JPEG_QUALITY", "JPEG 质量无效"};

constexpr std::uint16_t kDefaultPort = 8787;
constexpr std::uint32_t kDefaultJpegWidth = 1920;
constexpr std::uint8_t kDefaultJpegQuality = 75;

// The warning names the option as it is written on the command line even when the text came
// from its variable, so the user finds one name to fix in the usage text. The text is the
// caller's: a line break or a terminal control in it is shown escaped, so that it can neither
// forge a second line on standard error nor steer the terminal.
std::string warning_line(std::string_view flag, std::string_view text, std::string_view reason) {
  std::string line = "参数 ";
  line.append(flag).append("=").append(settings::printable_option_value(text));
  line.append(" 无效(").append(reason);
  line.append("),使用默认值。");
  return line;
}

using settings::option_or_variable;

class Resolver {
 public:
  Resolver(std::span<const std::string> args, const EnvironmentLookup& environment)
      : args_(args), environment_(environment) {}

  // Values that parse but lie outside a session's ranges pass here: the share controller
  // judges them when sharing starts, where the user can still change them in the window.
  template <std::unsigned_integral T>
  T number(const NumberOption& option, T fallback) {
    const auto text = option_or_variable(args_, environment_, option.flag, option.variable);
    if (!text) return fallback;
    if (const auto value = settings::parse_decimal<T>(*text)) return *value;
    warnings_.push_back(warning_line(option.flag, *text, option.invalid_reason));
    return fallback;
  }

  settings::RemoteTransport transport(settings::RemoteTransport fallback) {
    const auto text = option_or_variable(args_, environment_, "--transport", "ORVO_TRANSPORT");
    if (!text) return fallback;
    const auto transport = settings::parse_remote_transport(*text);
    if (transport) return *transport;
    warnings_.push_back(warning_line("--transport", *text, transport.error()));
    return fallback;
  }

  hevc_engine::EncoderPreference encoder(hevc_engine::EncoderPreference fallback) {
    const auto text = settings::arg_value(args_, "--encoder");
    if (!text) return fallback;
    const auto preference = hevc_engine::parse_encoder_preference(*text);
    if (preference) return *preference;
    warnings_.push_back(preference.error());
    return fallback;
  }

  // A password given by option or variable wins even when empty: an empty one makes the start
  // generate a fresh password instead of reusing the remembered one.
  platform::SecretString password(std::optional<platform::SecretString>& remembered) {
    platform::SecretString password;
    if (auto given = option_or_variable(args_, environment_, "--password", "QUILLET_PASSWORD")) {
      password = std::move(*given);
    } else if (remembered) {
      password = std::move(*remembered);
    }
    return password;
  }

  bool lan() {
    if (settings::has_flag(args_, "--lan")) return true;
    return settings::text_variable(environment_, "QUILLET_LAN") == "1";
  }

  std::optional<std::string> device_id() {
    return option_or_variable(args_, environment_, "--device-id", "ORVO_DEVICE_ID");
  }

  std::vector<std::string> take_warnings() { return std::move(warnings_); }

 private:
  std::span<const std::string> args_;
  const EnvironmentLookup& environment_;
  std::vector<std::string> warnings_;
};

}  // namespace

ResolvedLaunch resolve_launch_config(std::span<const std::string> args,
                                     const EnvironmentLookup& environment,
                                     settings::UserSettings saved) {
  Resolver resolver(args, environment);
  LaunchConfig config;
  native::ShareOptions& options = config.options;

  options.port = resolver.number<std::uint16_t>(kPort, kDefaultPort);
  options.fps = resolver.number<std::uint32_t>(kFps, saved.fps);
  options.jpeg_width = resolver.number<std::uint32_t>(kJpegWidth, kDefaultJpegWidth);
  options.jpeg_quality = resolver.number<std::uint8_t>(kJpegQuality, kDefaultJpegQuality);
  options.password = resolver.password(saved.remembered_password);
  options.allow_lan = resolver.lan();
  config.device_id = resolver.device_id();
  options.transport = resolver.transport(saved.transport);

  config.autostart = !settings::has_flag(args, "--no-autostart") &&
                     (settings::has_flag(args, "--autostart") || saved.resume_sharing);

  options.device_id.clear();
  options.allow_internet = true;
  options.codec = native::VideoCodecChoice::automatic;
  options.remember_password = saved.remember_password;
  options.encoder = resolver.encoder(saved.encoder);

  config.no_updates = settings::has_flag(args, "--no-updates");
  return {std::move(config), resolver.take_warnings()};
}

}  // namespace orvo::gui
