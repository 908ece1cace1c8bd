#include "bin/quillet-windows/console_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orvo::console {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string, std::less<>>;

EnvironmentLookup lookup_in(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

Args command_line(const Args& options) {
  Args args{"quillet-windows"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

std::string describe(const Args& options, const Env& env) {
  std::string text = "args:";
  for (const auto& option : options)
    text += " [" + option + "]";
  text += " env:";
  for (const auto& [name, value] : env)
    text += " " + name + "=[" + value + "]";
  return text;
}

// Options read from the given arguments (after the program path) and environment; a help
// request is a failure here.
std::expected<ConsoleOptions, std::string> read(const Args& options, const Env& env = {}) {
  auto result = parse_console_options(command_line(options), lookup_in(env));
  if (!result) return std::unexpected(result.error());
  if (std::holds_alternative<HelpRequest>(*result)) {
    ADD_FAILURE() << "unexpected help request";
    return std::unexpected("help");
  }
  return std::get<ConsoleOptions>(std::move(*result));
}

bool is_generated_password(std::string_view password) {
  return std::regex_match(password.begin(), password.end(), std::regex("[0-9a-f]{24}"));
}

// The value a numeric field gets, or the error text that ends the reading.
using Outcome = std::variant<std::uint32_t, std::string>;
Outcome gives(std::uint32_t value) {
  return value;
}
Outcome fails(std::string text) {
  return text;
}

struct NumberCase {
  Args options;
  Env env;
  Outcome outcome;
};

using Field = std::function<std::uint32_t(const ConsoleOptions&)>;

void expect_outcomes(std::span<const NumberCase> cases, const Field& field) {
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(describe(c.options, c.env));
    const auto result = read(c.options, c.env);
    if (const auto* error = std::get_if<std::string>(&c.outcome)) {
      EXPECT_EQ(result.has_value() ? "no error" : result.error(), *error);
    } else if (!result) {
      ADD_FAILURE() << "error: " << result.error();
    } else {
      EXPECT_EQ(field(*result), std::get<std::uint32_t>(c.outcome));
    }
  }
}

TEST(ConsoleOptions, DefaultsWhenNothingIsGiven) {
  const auto options = read({});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->port, 8787);
  EXPECT_EQ(options->fps, 30);
  EXPECT_EQ(options->jpeg_width, 1920u);
  EXPECT_EQ(options->jpeg_quality, 75);
  EXPECT_FALSE(options->lan);
  EXPECT_TRUE(is_generated_password(options->password)) << options->password.view();
}

TEST(ConsoleOptions, HelpAnywhereWinsOverEveryOption) {
  struct Case {
    Args args;
    Env env;
    bool help;
  };
  const Case cases[] = {
      {{"quillet-windows", "--help"}, {}, true},
      {{"quillet-windows", "-h"}, {}, true},
      {{"quillet-windows", "--port", "abc", "--help"}, {}, true},
      {{"quillet-windows", "--password", "-h"}, {}, true},
      {{"quillet-windows", "--fps", "999", "-h", "--jpeg-width", "1"}, {}, true},
      {{"quillet-windows", "--help"}, {{"QUILLET_PORT", "abc"}}, true},
      {{"--help"}, {}, true},  // the program path counts too
      {{"quillet-windows", "--HELP"}, {}, false},
      {{"quillet-windows", "--help=1"}, {}, false},
      {{"quillet-windows", "-help"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args, c.env));
    const auto result = parse_console_options(c.args, lookup_in(c.env));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(std::holds_alternative<HelpRequest>(*result), c.help);
  }
}

TEST(ConsoleOptions, PortTable) {
  const NumberCase cases[] = {
      {{"--port", "65535"}, {}, gives(65535)},
      {{"--port", "65536"}, {}, fails("端口无效")},
      {{"--port", "-1"}, {}, fails("端口无效")},
      {{"--port", ""}, {}, fails("端口无效")},
      {{"--port", " 8787"}, {}, fails("端口无效")},
      {{"--port", "8787 "}, {}, fails("端口无效")},
      {{"--port", "+8080"}, {}, gives(8080)},
      {{"--port", "+"}, {}, fails("端口无效")},
      {{"--port", "++8080"}, {}, fails("端口无效")},
      {{"--port", "+-8080"}, {}, fails("端口无效")},
      {{"--port", "0"}, {}, gives(0)},
      {{"--port", "0080"}, {}, gives(80)},
      {{"--port", "0000000000000000000065535"}, {}, gives(65535)},
      {{"--port", "0x50"}, {}, fails("端口无效")},
      {{"--port", "8e3"}, {}, fails("端口无效")},
      {{"--port", "\u0668\u0660"}, {}, fails("端口无效")},  // non-ASCII digits
      {{"--port", "abc"}, {}, fails("端口无效")},
      {{"--port", "--lan"}, {}, fails("端口无效")},  // the next argument is the value
      {{"--port", "1", "--port", "2"}, {}, gives(1)},
      {{"--port=9000"}, {}, gives(8787)},
      {{"--port"}, {}, gives(8787)},
      {{"--port"}, {{"QUILLET_PORT", "9000"}}, gives(9000)},
  };
  expect_outcomes(cases, &ConsoleOptions::port);
}

TEST(ConsoleOptions, CommandLineWinsOverEnvironment) {
  const NumberCase cases[] = {
      {{"--port", "8000"}, {{"QUILLET_PORT", "9000"}}, gives(8000)},
      {{}, {{"QUILLET_PORT", "9000"}}, gives(9000)},
      {{}, {{"QUILLET_PORT", ""}}, fails("端口无效")},
      {{}, {{"QUILLET_PORT", "+0080"}}, gives(80)},
      {{"--port", ""}, {{"QUILLET_PORT", "9000"}}, fails("端口无效")},
      {{"--port", "abc"}, {{"QUILLET_PORT", "9000"}}, fails("端口无效")},
      {{"--port", "9000"}, {{"QUILLET_PORT", "abc"}}, gives(9000)},
  };
  expect_outcomes(cases, &ConsoleOptions::port);
}

TEST(ConsoleOptions, FpsIsOnlyParsedHere) {
  const NumberCase cases[] = {
      {{"--fps", "0"}, {}, gives(0)},
      {{"--fps", "61"}, {}, gives(61)},
      {{"--fps", "255"}, {}, gives(255)},
      {{"--fps", "256"}, {}, fails("FPS 无效")},
      {{"--fps", ""}, {}, fails("FPS 无效")},
      {{}, {{"QUILLET_FPS", "12"}}, gives(12)},
      {{}, {{"QUILLET_FPS", "x"}}, fails("FPS 无效")},
  };
  expect_outcomes(cases, &ConsoleOptions::fps);
}

TEST(ConsoleOptions, JpegWidthTable) {
  const std::string range = "JPEG 宽度必须在 640 到 3840 之间";
  const NumberCase cases[] = {
      {{"--jpeg-width", "639"}, {}, fails(range)},
      {{"--jpeg-width", "640"}, {}, gives(640)},
      {{"--jpeg-width", "3840"}, {}, gives(3840)},
      {{"--jpeg-width", "3841"}, {}, fails(range)},
      {{"--jpeg-width", "0"}, {}, fails(range)},
      {{"--jpeg-width", "4294967295"}, {}, fails(range)},
      {{"--jpeg-width", "4294967296"}, {}, fails("JPEG 宽度无效")},
      {{"--jpeg-width", "99999999999"}, {}, fails("JPEG 宽度无效")},
      {{"--jpeg-width", "1280px"}, {}, fails("JPEG 宽度无效")},
      {{}, {{"QUILLET_JPEG_WIDTH", "800"}}, gives(800)},
      {{}, {{"QUILLET_JPEG_WIDTH", "600"}}, fails(range)},
  };
  expect_outcomes(cases, &ConsoleOptions::jpeg_width);
}

TEST(ConsoleOptions, JpegQualityTable) {
  const std::string range = "JPEG 质量必须在 30 到 95 之间";
  const NumberCase cases[] = {
      {{"--jpeg-quality", "29"}, {}, fails(range)},
      {{"--jpeg-quality", "30"}, {}, gives(30)},
      {{"--jpeg-quality", "95"}, {}, gives(95)},
      {{"--jpeg-quality", "96"}, {}, fails(range)},
      {{"--jpeg-quality", "255"}, {}, fails(range)},
      {{"--jpeg-quality", "300"}, {}, fails("JPEG 质量无效")},
      {{}, {{"QUILLET_JPEG_QUALITY", "50"}}, gives(50)},
  };
  expect_outcomes(cases, &ConsoleOptions::jpeg_quality);
}

TEST(ConsoleOptions, OnlyTheFirstErrorIsReported) {
  struct Case {
    Args options;
    std::string error;
  };
  const Case cases[] = {
      {{"--port", "abc", "--fps", "abc"}, "端口无效"},
      {{"--fps", "abc", "--jpeg-width", "1"}, "FPS 无效"},
      {{"--jpeg-width", "1", "--jpeg-quality", "abc"}, "JPEG 宽度必须在 640 到 3840 之间"},
      {{"--jpeg-quality", "1", "--password", "\xff"}, "JPEG 质量必须在 30 到 95 之间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.options, {}));
    const auto result = read(c.options);
    EXPECT_EQ(result.has_value() ? "no error" : result.error(), c.error);
  }
}

TEST(ConsoleOptions, LanIsOnOnlyForTheFlagOrExactlyOne) {
  struct Case {
    Args options;
    Env env;
    bool lan;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{}, {{"QUILLET_LAN", "1"}}, true},
      {{}, {{"QUILLET_LAN", "true"}}, false},
      {{}, {{"QUILLET_LAN", "0"}}, false},
      {{}, {{"QUILLET_LAN", " 1"}}, false},
      {{}, {{"QUILLET_LAN", "1 "}}, false},
      {{}, {{"QUILLET_LAN", "01"}}, false},
      {{}, {{"QUILLET_LAN", ""}}, false},
      {{"--lan"}, {}, true},
      {{"--lan"}, {{"QUILLET_LAN", "0"}}, true},
      {{"--password", "--lan"}, {}, true},  // a flag counts even as another option's value
      {{"--LAN"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.options, c.env));
    const auto result = read(c.options, c.env);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->lan, c.lan);
  }
}

TEST(ConsoleOptions, GivenPasswordIsTakenUnchanged) {
  struct Case {
    Args options;
    Env env;
    std::string password;
  };
  const Case cases[] = {
      {{"--password", ""}, {}, ""},
      {{}, {{"QUILLET_PASSWORD", ""}}, ""},
      {{"--password", "abc"}, {{"QUILLET_PASSWORD", "fromenv"}}, "abc"},
      {{"--password", ""}, {{"QUILLET_PASSWORD", "fromenv"}}, ""},
      {{"--password"}, {{"QUILLET_PASSWORD", "fromenv"}}, "fromenv"},
      {{"--password", " 密码 "}, {}, " 密码 "},
      {{"--password", "--lan"}, {}, "--lan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.options, c.env));
    const auto result = read(c.options, c.env);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->password, c.password);
    EXPECT_EQ(password_option(command_line(c.options), lookup_in(c.env)), c.password);
  }
}

TEST(ConsoleOptions, PasswordIsGeneratedOnlyWhenNoneIsGiven) {
  EXPECT_EQ(password_option(command_line({}), lookup_in({})), std::nullopt);
  EXPECT_EQ(password_option(command_line({"--password"}), lookup_in({})), std::nullopt);

  const auto first = read({"--password"});
  const auto second = read({});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(is_generated_password(first->password)) << first->password.view();
  EXPECT_TRUE(is_generated_password(second->password)) << second->password.view();
  EXPECT_NE(first->password, second->password);
}

TEST(ConsoleOptions, EnvironmentValueThatIsNotUtf8CountsAsAbsent) {
  const std::string not_utf8[] = {"\xff", "80\x80", "\xc3", "\xed\xa0\x80"};  // last: a surrogate
  for (const std::string& bytes : not_utf8) {
    const Env env = {{"QUILLET_PORT", bytes},       {"QUILLET_FPS", bytes},
                     {"QUILLET_JPEG_WIDTH", bytes}, {"QUILLET_JPEG_QUALITY", bytes},
                     {"QUILLET_PASSWORD", bytes},   {"QUILLET_LAN", "1" + bytes}};
    SCOPED_TRACE(describe({}, env));
    const auto result = read({}, env);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->port, 8787);
    EXPECT_EQ(result->fps, 30);
    EXPECT_EQ(result->jpeg_width, 1920u);
    EXPECT_EQ(result->jpeg_quality, 75);
    EXPECT_TRUE(is_generated_password(result->password)) << result->password.view();
    EXPECT_FALSE(result->lan);
    EXPECT_EQ(password_option(command_line({}), lookup_in(env)), std::nullopt);
  }
}

// A browser can only send UTF-8, so such a password could never be entered at the login.
TEST(ConsoleOptions, CommandLinePasswordThatIsNotUtf8IsRefused) {
  const auto result = read({"--password", "secret\xff"});
  EXPECT_EQ(result.has_value() ? "no error" : result.error(), "访问密码不是有效的 UTF-8 文本");
}

TEST(ConsoleOptions, UnknownArgumentsAreIgnored) {
  const auto result = read({"--verbose", "yes", "-p", "1", "--port=1", "serve"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->port, 8787);
}

TEST(ConsoleOptions, ProcessEnvironmentReadsTheRealVariables) {
  constexpr const char* kName = "CONSOLE_OPTIONS_TEST_VARIABLE";
  ::unsetenv(kName);
  EXPECT_EQ(process_environment(kName), std::nullopt);
  ::setenv(kName, "", 1);
  EXPECT_EQ(process_environment(kName), "");
  ::setenv(kName, "value 1", 1);
  EXPECT_EQ(process_environment(kName), "value 1");
  ::unsetenv(kName);
}

TEST(ConsoleUsage, TextIsExact) {
  const std::string expected =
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
  EXPECT_EQ(usage_text(), expected);
}

TEST(ConsoleUsage, LayoutHoldsLineByLine) {
  std::vector<std::string> lines;
  std::string_view rest = usage_text();
  ASSERT_TRUE(rest.ends_with('\n'));
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(usage_text().find_first_of("\t\r"), std::string_view::npos);
  EXPECT_EQ(lines[4].find_first_not_of(' '), 24u);
  for (std::size_t i = 7; i <= 12; ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_TRUE(lines[i].starts_with("  --"));
    const std::size_t option_end = lines[i].find("  ", 2);
    EXPECT_LE(option_end, 20u);  // at least two spaces follow the option
    // Every description starts at the 23rd character.
    EXPECT_EQ(lines[i].find_first_not_of(' ', option_end), 22u);
  }
}

}  // namespace
}  // namespace orvo::console
