// The desktop program's launch options over injected arguments, environment and saved settings:
// which source wins, the number grammar, the warning lines, the password's precedence and the
// automatic start.
#include "bin/orvo-gui/launch_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace orvo::gui {
namespace {

using Args = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;
using hevc_engine::EncoderPreference;
using settings::RemoteTransport;

EnvironmentLookup lookup_in(const Environment& environment) {
  return [&environment](std::string_view name) -> std::optional<std::string> {
    const auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

// Every field in one text, so a failing case shows all of them side by side.
std::string describe(const LaunchConfig& config) {
  const native::ShareOptions& o = config.options;
  std::ostringstream out;
  out << "password=[" << o.password.view() << "] device_id=[" << o.device_id << "] fps=" << o.fps
      << " jpeg_width=" << o.jpeg_width << " port=" << o.port << " lan=" << o.allow_lan
      << " internet=" << o.allow_internet
      << " transport=" << settings::remote_transport_text(o.transport)
      << " codec=" << static_cast<int>(o.codec) << " remember=" << o.remember_password
      << " encoder=" << hevc_engine::encoder_preference_text(o.encoder)
      << " jpeg_quality=" << static_cast<int>(o.jpeg_quality)
      << " launch_device_id=" << (config.device_id ? "[" + *config.device_id + "]" : "none")
      << " autostart=" << config.autostart << " no_updates=" << config.no_updates;
  return out.str();
}

std::string warning(std::string_view option, std::string_view text, std::string_view reason) {
  return "参数 " + std::string(option) + "=" + std::string(text) + " 无效(" + std::string(reason) +
         "),使用默认值。";
}

struct Case {
  std::string name;
  Args args;
  Environment environment;
  settings::UserSettings saved;
  // Applied to the defaults to give the expected configuration.
  std::function<void(LaunchConfig&)> expect;
  std::vector<std::string> warnings;
};

settings::UserSettings remembering(std::string password) {
  settings::UserSettings saved;
  saved.remember_password = true;
  saved.remembered_password = std::move(password);
  return saved;
}

settings::UserSettings saved_with(std::function<void(settings::UserSettings&)> change) {
  settings::UserSettings saved;
  change(saved);
  return saved;
}

const auto unchanged = [](LaunchConfig&) {};

TEST(LaunchOptions, ResolveCommandLineEnvironmentAndSavedSettingsInThatOrder) {
  const std::string bad_utf8 = "\xff\xfe";
  const Case cases[] = {
      {"defaults", {}, {}, {}, unchanged, {}},
      // Port.
      {"port from its variable",
       {},
       {{"QUILLET_PORT", "9100"}},
       {},
       [](LaunchConfig& c) { c.options.port = 9100; },
       {}},
      {"QUILLET_PORT=abc is named as --port",
       {},
       {{"QUILLET_PORT", "abc"}},
       {},
       unchanged,
       {warning("--port", "abc", "端口无效")}},
      {"--port 70000 is out of range",
       {"--port", "70000"},
       {},
       {},
       unchanged,
       {warning("--port", "70000", "端口无效")}},
      {"--port 65535",
       {"--port", "65535"},
       {},
       {},
       [](LaunchConfig& c) { c.options.port = 65535; },
       {}},
      {"--port 65536",
       {"--port", "65536"},
       {},
       {},
       unchanged,
       {warning("--port", "65536", "端口无效")}},
      {"--port +8080",
       {"--port", "+8080"},
       {},
       {},
       [](LaunchConfig& c) { c.options.port = 8080; },
       {}},
      {"leading zeros",
       {"--port", "0008080"},
       {},
       {},
       [](LaunchConfig& c) { c.options.port = 8080; },
       {}},
      {"port 0", {"--port", "0"}, {}, {}, [](LaunchConfig& c) { c.options.port = 0; }, {}},
      {"a leading space",
       {"--port", " 8080"},
       {},
       {},
       unchanged,
       {warning("--port", " 8080", "端口无效")}},
      {"a trailing space",
       {"--port", "8080 "},
       {},
       {},
       unchanged,
       {warning("--port", "8080 ", "端口无效")}},
      {"a minus sign", {"--port", "-1"}, {}, {}, unchanged, {warning("--port", "-1", "端口无效")}},
      {"a plus alone", {"--port", "+"}, {}, {}, unchanged, {warning("--port", "+", "端口无效")}},
      {"two plus signs",
       {"--port", "++80"},
       {},
       {},
       unchanged,
       {warning("--port", "++80", "端口无效")}},
      {"an empty value", {"--port", ""}, {}, {}, unchanged, {warning("--port", "", "端口无效")}},
      {"an empty variable",
       {},
       {{"QUILLET_PORT", ""}},
       {},
       unchanged,
       {warning("--port", "", "端口无效")}},
      {"hexadecimal",
       {"--port", "0x10"},
       {},
       {},
       unchanged,
       {warning("--port", "0x10", "端口无效")}},
      {"the option hides a bad variable",
       {"--port", "9000"},
       {{"QUILLET_PORT", "abc"}},
       {},
       [](LaunchConfig& c) { c.options.port = 9000; },
       {}},
      {"--port as the last argument reads the variable",
       {"--port"},
       {{"QUILLET_PORT", "9100"}},
       {},
       [](LaunchConfig& c) { c.options.port = 9100; },
       {}},
      {"a value that is another option",
       {"--port", "--lan"},
       {},
       {},
       [](LaunchConfig& c) { c.options.allow_lan = true; },
       {warning("--port", "--lan", "端口无效")}},
      {"a variable that is not UTF-8 is not set",
       {},
       {{"QUILLET_PORT", bad_utf8}},
       {},
       unchanged,
       {}},
      // Frame rate: no range check here, the saved rate as its default.
      {"--fps 0 passes", {"--fps", "0"}, {}, {}, [](LaunchConfig& c) { c.options.fps = 0; }, {}},
      {"--fps 500 passes",
       {"--fps", "500"},
       {},
       {},
       [](LaunchConfig& c) { c.options.fps = 500; },
       {}},
      {"--fps x falls back to the saved rate",
       {"--fps", "x"},
       {},
       saved_with([](auto& s) { s.fps = 45; }),
       [](LaunchConfig& c) { c.options.fps = 45; },
       {warning("--fps", "x", "FPS 无效")}},
      {"--fps x without settings",
       {"--fps", "x"},
       {},
       {},
       unchanged,
       {warning("--fps", "x", "FPS 无效")}},
      {"the saved rate",
       {},
       {},
       saved_with([](auto& s) { s.fps = 45; }),
       [](LaunchConfig& c) { c.options.fps = 45; },
       {}},
      {"the variable over the saved rate",
       {},
       {{"QUILLET_FPS", "12"}},
       saved_with([](auto& s) { s.fps = 45; }),
       [](LaunchConfig& c) { c.options.fps = 12; },
       {}},
      {"a rate above 32 bits",
       {"--fps", "4294967296"},
       {},
       {},
       unchanged,
       {warning("--fps", "4294967296", "FPS 无效")}},
      {"the largest 32-bit rate",
       {"--fps", "4294967295"},
       {},
       {},
       [](LaunchConfig& c) { c.options.fps = 4294967295u; },
       {}},
      // JPEG width and quality.
      {"--jpeg-width 100 passes",
       {"--jpeg-width", "100"},
       {},
       {},
       [](LaunchConfig& c) { c.options.jpeg_width = 100; },
       {}},
      {"QUILLET_JPEG_WIDTH=wide is named as --jpeg-width",
       {},
       {{"QUILLET_JPEG_WIDTH", "wide"}},
       {},
       unchanged,
       {warning("--jpeg-width", "wide", "JPEG 宽度无效")}},
      {"--jpeg-quality 300 is above a byte",
       {"--jpeg-quality", "300"},
       {},
       {},
       unchanged,
       {warning("--jpeg-quality", "300", "JPEG 质量无效")}},
      {"--jpeg-quality 200 passes",
       {"--jpeg-quality", "200"},
       {},
       {},
       [](LaunchConfig& c) { c.options.jpeg_quality = 200; },
       {}},
      {"--jpeg-quality 255",
       {},
       {{"QUILLET_JPEG_QUALITY", "255"}},
       {},
       [](LaunchConfig& c) { c.options.jpeg_quality = 255; },
       {}},
      // LAN.
      {"QUILLET_LAN=true leaves LAN off", {}, {{"QUILLET_LAN", "true"}}, {}, unchanged, {}},
      {"QUILLET_LAN=1 turns it on",
       {},
       {{"QUILLET_LAN", "1"}},
       {},
       [](LaunchConfig& c) { c.options.allow_lan = true; },
       {}},
      {"QUILLET_LAN with a space", {}, {{"QUILLET_LAN", " 1"}}, {}, unchanged, {}},
      {"--lan over QUILLET_LAN=0",
       {"--lan"},
       {{"QUILLET_LAN", "0"}},
       {},
       [](LaunchConfig& c) { c.options.allow_lan = true; },
       {}},
      // Password.
      {"the remembered password",
       {},
       {},
       remembering("remembered-secret"),
       [](LaunchConfig& c) {
         c.options.password = "remembered-secret";
         c.options.remember_password = true;
       },
       {}},
      {"an empty QUILLET_PASSWORD hides the remembered one",
       {},
       {{"QUILLET_PASSWORD", ""}},
       remembering("remembered-secret"),
       [](LaunchConfig& c) { c.options.remember_password = true; },
       {}},
      {"an empty --password hides the remembered one",
       {"--password", ""},
       {},
       remembering("remembered-secret"),
       [](LaunchConfig& c) { c.options.remember_password = true; },
       {}},
      {"--password over QUILLET_PASSWORD",
       {"--password", "from-option"},
       {{"QUILLET_PASSWORD", "from-variable"}},
       remembering("remembered-secret"),
       [](LaunchConfig& c) {
         c.options.password = "from-option";
         c.options.remember_password = true;
       },
       {}},
      {"QUILLET_PASSWORD",
       {},
       {{"QUILLET_PASSWORD", "from-variable"}},
       {},
       [](LaunchConfig& c) { c.options.password = "from-variable"; },
       {}},
      {"a QUILLET_PASSWORD that is not UTF-8 is not set",
       {},
       {{"QUILLET_PASSWORD", bad_utf8}},
       remembering("remembered-secret"),
       [](LaunchConfig& c) {
         c.options.password = "remembered-secret";
         c.options.remember_password = true;
       },
       {}},
      {"remembering without a password",
       {},
       {},
       saved_with([](auto& s) { s.remember_password = true; }),
       [](LaunchConfig& c) { c.options.remember_password = true; },
       {}},
      {"a password is not judged here",
       {"--password", "123"},
       {},
       {},
       [](LaunchConfig& c) { c.options.password = "123"; },
       {}},
      // Device id: kept apart from the options.
      {"--device-id",
       {"--device-id", "desk-1"},
       {{"ORVO_DEVICE_ID", "desk-2"}},
       {},
       [](LaunchConfig& c) { c.device_id = "desk-1"; },
       {}},
      {"ORVO_DEVICE_ID",
       {},
       {{"ORVO_DEVICE_ID", "desk-2"}},
       {},
       [](LaunchConfig& c) { c.device_id = "desk-2"; },
       {}},
      {"an empty ORVO_DEVICE_ID",
       {},
       {{"ORVO_DEVICE_ID", ""}},
       {},
       [](LaunchConfig& c) { c.device_id = ""; },
       {}},
      // Transport.
      {"--transport frp-inprocess",
       {"--transport", "frp-inprocess"},
       {},
       {},
       [](LaunchConfig& c) { c.options.transport = RemoteTransport::FrpInProcess; },
       {}},
      {"the saved transport",
       {},
       {},
       saved_with([](auto& s) { s.transport = RemoteTransport::FrpInProcess; }),
       [](LaunchConfig& c) { c.options.transport = RemoteTransport::FrpInProcess; },
       {}},
      {"a refused ORVO_TRANSPORT keeps the saved one",
       {},
       {{"ORVO_TRANSPORT", "DataChannel"}},
       saved_with([](auto& s) { s.transport = RemoteTransport::FrpInProcess; }),
       [](LaunchConfig& c) { c.options.transport = RemoteTransport::FrpInProcess; },
       {warning("--transport", "DataChannel", "未知远程传输方式")}},
      {"the option over a saved transport",
       {"--transport", "datachannel"},
       {},
       saved_with([](auto& s) { s.transport = RemoteTransport::FrpInProcess; }),
       unchanged,
       {}},
      // Encoder: no variable, the parser's own text as the warning.
      {"--encoder NVIDIA keeps the saved preference",
       {"--encoder", "NVIDIA"},
       {},
       saved_with([](auto& s) { s.encoder = EncoderPreference::intel; }),
       [](LaunchConfig& c) { c.options.encoder = EncoderPreference::intel; },
       {"编码器需要 auto / nvidia / intel"}},
      {"--encoder nvidia",
       {"--encoder", "nvidia"},
       {},
       saved_with([](auto& s) { s.encoder = EncoderPreference::intel; }),
       [](LaunchConfig& c) { c.options.encoder = EncoderPreference::nvidia; },
       {}},
      {"the saved preference",
       {},
       {},
       saved_with([](auto& s) { s.encoder = EncoderPreference::nvidia; }),
       [](LaunchConfig& c) { c.options.encoder = EncoderPreference::nvidia; },
       {}},
      // Automatic start.
      {"a saved resumeSharing starts sharing",
       {},
       {},
       saved_with([](auto& s) { s.resume_sharing = true; }),
       [](LaunchConfig& c) { c.autostart = true; },
       {}},
      {"--no-autostart over a saved resumeSharing",
       {"--no-autostart"},
       {},
       saved_with([](auto& s) { s.resume_sharing = true; }),
       unchanged,
       {}},
      {"--autostart", {"--autostart"}, {}, {}, [](LaunchConfig& c) { c.autostart = true; }, {}},
      {"--no-autostart over --autostart", {"--autostart", "--no-autostart"}, {}, {}, unchanged, {}},
      // Options of other steps leave the launch alone.
      {"--probe-encoder as the last argument", {"--probe-encoder"}, {}, {}, unchanged, {}},
      {"--no-updates and --help",
       {"--no-updates", "--help"},
       {},
       {},
       [](LaunchConfig& c) { c.no_updates = true; },
       {}},
      // Every warning, in the order the options are read.
      {"warnings in order",
       {"--encoder", "x", "--transport", "t", "--jpeg-quality", "q", "--fps", "f"},
       {{"QUILLET_PORT", "p"}, {"QUILLET_JPEG_WIDTH", "w"}},
       {},
       unchanged,
       {warning("--port", "p", "端口无效"), warning("--fps", "f", "FPS 无效"),
        warning("--jpeg-width", "w", "JPEG 宽度无效"),
        warning("--jpeg-quality", "q", "JPEG 质量无效"),
        warning("--transport", "t", "未知远程传输方式"), "编码器需要 auto / nvidia / intel"}},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    args.insert(args.begin(), "orvo-gui.exe");
    const ResolvedLaunch resolved = resolve_launch_config(args, lookup_in(c.environment), c.saved);

    LaunchConfig expected;
    c.expect(expected);
    EXPECT_EQ(describe(resolved.config), describe(expected)) << c.name;
    EXPECT_EQ(resolved.warnings, c.warnings) << c.name;
  }
}

TEST(LaunchOptions, TheDefaultsAreThoseOfTheShareOptionsOfALaunch) {
  const Args args{"orvo-gui.exe"};
  const Environment none;
  const ResolvedLaunch resolved = resolve_launch_config(args, lookup_in(none), {});
  const native::ShareOptions& o = resolved.config.options;
  EXPECT_EQ(o.password, "");
  EXPECT_EQ(o.device_id, "");
  EXPECT_EQ(o.fps, 30u);
  EXPECT_EQ(o.jpeg_width, 1920u);
  EXPECT_EQ(o.port, 8787);
  EXPECT_FALSE(o.allow_lan);
  EXPECT_TRUE(o.allow_internet);
  EXPECT_EQ(o.transport, RemoteTransport::DataChannel);
  EXPECT_EQ(o.codec, native::VideoCodecChoice::automatic);
  EXPECT_FALSE(o.remember_password);
  EXPECT_EQ(o.encoder, EncoderPreference::automatic);
  EXPECT_EQ(o.jpeg_quality, 75);
  EXPECT_EQ(resolved.config.device_id, std::nullopt);
  EXPECT_FALSE(resolved.config.autostart);
}

// The application keeps of the command line only whether it holds --no-updates, answered as the
// lookup of a flag answers on the whole line: a value of another option counts, the password's
// too, and the password is still that value.
TEST(LaunchOptions, NoUpdatesIsLookedUpOnTheWholeCommandLine) {
  struct NoUpdatesCase {
    Args args;
    bool no_updates;
    std::string password;
  };
  const NoUpdatesCase cases[] = {
      {{"orvo-gui.exe", "--no-updates"}, true, ""},
      {{"orvo-gui.exe", "--password", "--no-updates"}, true, "--no-updates"},
      {{"orvo-gui.exe", "--password", "pw-secret", "--no-updates"}, true, "pw-secret"},
      {{"orvo-gui.exe", "--password", "first", "--password", "--no-updates"}, true, "first"},
      {{"orvo-gui.exe", "--device-id", "--no-updates"}, true, ""},
      {{"--no-updates"}, true, ""},  // the program path counts for a flag
      {{"orvo-gui.exe", "--password", "pw-secret"}, false, "pw-secret"},
      {{"orvo-gui.exe", "--password=--no-updates"}, false, ""},
      {{"orvo-gui.exe", "--no-updates=1", "--NO-UPDATES"}, false, ""},
      {{"orvo-gui.exe"}, false, ""},
  };
  for (const NoUpdatesCase& c : cases) {
    const ResolvedLaunch resolved = resolve_launch_config(c.args, lookup_in({}), {});
    EXPECT_EQ(resolved.config.no_updates, c.no_updates) << ::testing::PrintToString(c.args);
    EXPECT_EQ(resolved.config.options.password, c.password) << ::testing::PrintToString(c.args);
  }
}

TEST(LaunchOptions, TheEnvironmentIsAskedOnlyForOptionsTheCommandLineLacks) {
  std::vector<std::string> asked;
  const EnvironmentLookup recording = [&asked](std::string_view name) {
    asked.emplace_back(name);
    return std::optional<std::string>();
  };
  const Args args{
      "orvo-gui.exe",   "--port",     "1",          "--fps", "2",     "--jpeg-width", "3",
      "--jpeg-quality", "4",          "--password", "pw",    "--lan", "--device-id",  "d",
      "--transport",    "datachannel"};
  resolve_launch_config(args, recording, {});
  EXPECT_EQ(asked, std::vector<std::string>{});
  resolve_launch_config(Args{"orvo-gui.exe"}, recording, {});
  EXPECT_EQ(asked, (std::vector<std::string>{"QUILLET_PORT", "QUILLET_FPS", "QUILLET_JPEG_WIDTH",
                                             "QUILLET_JPEG_QUALITY", "QUILLET_PASSWORD",
                                             "QUILLET_LAN", "ORVO_DEVICE_ID", "ORVO_TRANSPORT"}));
}

// Diagnostics are single lines: a value with a line break must not write a second, forged line
// on standard error, nor one with a terminal control steer the terminal.
TEST(LaunchOptions, AWarningShowsTheValuesControlCharactersEscaped) {
  const Args args{"orvo-gui.exe", "--port",      "80\nFAKE: Orvo 已在运行", "--fps",
                  "\x1b[2J30",    "--transport", "datachannel\r\n\xc2\x9b", "--jpeg-quality",
                  "\xff"};
  const Environment environment{{"QUILLET_JPEG_WIDTH", "1920\u2028x"}};
  const ResolvedLaunch resolved = resolve_launch_config(args, lookup_in(environment), {});
  EXPECT_EQ(resolved.warnings,
            (std::vector<std::string>{
                "参数 --port=80\\nFAKE: Orvo 已在运行 无效(端口无效),使用默认值。",
                "参数 --fps=\\x1b[2J30 无效(FPS 无效),使用默认值。",
                "参数 --jpeg-width=1920\\u2028x 无效(JPEG 宽度无效),使用默认值。",
                "参数 --jpeg-quality=\\xff 无效(JPEG 质量无效),使用默认值。",
                "参数 --transport=datachannel\\r\\n\\u009b 无效(未知远程传输方式),使用默认值。",
            }));
  for (const std::string& line : resolved.warnings)
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
}

}  // namespace
}  // namespace orvo::gui
