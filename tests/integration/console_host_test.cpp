// The console host as a process: its option errors and exit codes, --help, the banner, a viewer
// pulling pictures and packets through it on Xvfb, and its stop on SIGINT and SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "bin/quillet-windows/console_options.h"
#include "platform/listen_socket.h"
#include "support/http_client.h"
#include "support/other_user.h"
#include "support/process_memory.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/websocket_client.h"
#include "support/xvfb.h"

namespace orvo::console {
namespace {

using namespace std::chrono_literals;
using namespace orvo::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kProgram = ORVO_QUILLET_WINDOWS_PATH;
constexpr const char* kPassword = "console-pass";

std::vector<std::string> host_command(std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  return args;
}

// Environment entries that a test's own shell might carry into the host.
Environment clean_environment(Environment extra = {}) {
  Environment environment{
      {"QUILLET_PORT", "0"},          {"QUILLET_FPS", "30"}, {"QUILLET_JPEG_WIDTH", "1920"},
      {"QUILLET_JPEG_QUALITY", "75"}, {"QUILLET_LAN", ""},   {"QUILLET_DEV_NO_AUTH", ""},
      {"ORVO_GPU_PIPELINE", ""}};
  for (auto& [name, value] : extra) {
    const auto same = [&](const auto& entry) { return entry.first == name; };
    std::erase_if(environment, same);
    environment.emplace_back(std::move(name), std::move(value));
  }
  return environment;
}

TEST(ConsoleOptionsAsAProcess, BadValuesEndWithTheirQuotedTextAndExitCodeOne) {
  struct Case {
    std::vector<std::string> args;
    Environment environment;
    std::string error;
  };
  const Case cases[] = {
      {{"--port", "abc", "--fps", "abc"}, {}, R"(Error: "端口无效")"},
      {{"--port", "65536"}, {}, R"(Error: "端口无效")"},
      {{}, {{"QUILLET_PORT", ""}}, R"(Error: "端口无效")"},
      {{"--fps", "256"}, {}, R"(Error: "FPS 无效")"},
      {{"--jpeg-width", "639"}, {}, R"(Error: "JPEG 宽度必须在 640 到 3840 之间")"},
      {{"--jpeg-quality", "300"}, {}, R"(Error: "JPEG 质量无效")"},
      // Checked by the server's start, after the options.
      {{"--fps", "0"}, {}, R"(Error: "画面速度需要在 1–60 FPS 之间")"},
      {{"--password", ""}, {}, R"(Error: "访问密码至少 6 个字符，最多 256 字节，且不能含空字符")"},
  };
  for (const Case& c : cases) {
    const ProgramResult run = run_program(host_command(c.args), clean_environment(c.environment));
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(run.err, c.error + "\n");
    EXPECT_EQ(run.out, "") << c.error;
  }
}

TEST(ConsoleOptionsAsAProcess, HelpPrintsTheUsageTextWhateverElseIsGiven) {
  for (const auto& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"--port", "abc", "-h"},
        std::vector<std::string>{"--password", "-h"}}) {
    const ProgramResult run = run_program(host_command(args), clean_environment());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, usage_text());
    EXPECT_EQ(run.err, "");
  }
}

TEST(ConsoleOptionsAsAProcess, ABusyPortIsReportedWithoutABanner) {
  auto busy = platform::open_listening_socket(false, 0, 4);
  ASSERT_TRUE(busy) << busy.error();
  const auto port = platform::bound_port(*busy);
  ASSERT_TRUE(port);
  const ProgramResult run =
      run_program(host_command({"--port", std::to_string(*port), "--password", kPassword}),
                  clean_environment());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err,
              ::testing::StartsWith("Error: \"无法监听端口 " + std::to_string(*port) + "："));
}

// The host on a display of its own, through its banner.
class ConsoleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = XvfbServer::start({.width = 640, .height = 480});
    if (!display) ORVO_TOOL_MISSING("no X server: " << display.error());
    display_.emplace(std::move(*display));
  }

  // Starts the host and reads its six banner lines.
  std::vector<std::string> start(std::vector<std::string> args, Environment extra = {}) {
    extra.emplace_back("DISPLAY", display_->display());
    host_ = ChildProcess::start(host_command(std::move(args)), clean_environment(std::move(extra)));
    if (!host_) throw std::runtime_error("the host did not start");
    std::vector<std::string> banner;
    for (int i = 0; i < 6; ++i) {
      auto line = host_->read_line(20s);
      if (!line) throw std::runtime_error("banner cut short: " + host_->error_text());
      banner.push_back(std::move(*line));
    }
    return banner;
  }

  static std::uint16_t port_of(const std::vector<std::string>& banner) {
    const std::string prefix = "Browser: http://127.0.0.1:";
    return static_cast<std::uint16_t>(std::stoi(banner.at(1).substr(prefix.size())));
  }

  std::optional<XvfbServer> display_;
  std::unique_ptr<ChildProcess> host_;
};

TEST_F(ConsoleHost, TheBannerNamesTheAddressThePasswordAndTheCapture) {
  const auto banner = start({"--port", "0", "--fps", "24", "--jpeg-width", "1280", "--jpeg-quality",
                             "80", "--password", kPassword});
  EXPECT_EQ(banner[0], "Orvo Windows host started.");
  EXPECT_THAT(banner[1], MatchesRegex(R"(Browser: http://127\.0\.0\.1:[1-9][0-9]*)"));
  EXPECT_EQ(banner[2], std::string("Access password: ") + kPassword);
  EXPECT_EQ(banner[3], "LAN binding: loopback only");
  EXPECT_EQ(banner[4],
            "Capture: WGC + CPU BGRA→NV12 (24 fps); JPEG fallback <=20 fps, 1280px, quality 80");
  EXPECT_EQ(banner[5], "Press Ctrl+C to stop the process.");
}

TEST_F(ConsoleHost, AGeneratedPasswordAndTheGpuPipelineLine) {
  const auto banner =
      start({"--port", "0", "--lan"}, {{"ORVO_GPU_PIPELINE", "gpu-nv12"}, {"QUILLET_FPS", "15"}});
  EXPECT_THAT(banner[2], MatchesRegex("Access password: [0-9a-f]{24}"));
  EXPECT_EQ(banner[3], "LAN binding: enabled");
  EXPECT_EQ(banner[4],
            "Capture: GPU-NV12 experimental v1 · WGC + GPU BGRA→NV12 · CPU readback (15 fps); "
            "JPEG fallback <=20 fps, 1920px, quality 75");
}

// Every local user can read a process's arguments here: the password's value is blanked in them
// once it has been copied, the option's name stays. The program's copies of its arguments are
// wiped once the options are read, so an argument the host ignores is left only where the
// system put it; the host's own copy of the password is the one that logins are checked against.
TEST_F(ConsoleHost, ThePasswordIsBlankedInTheArgumentsAndTheirCopiesAreWiped) {
  const std::string password = random_secret(15);
  const std::string ignored = random_secret(40);
  const auto banner = start({"--port", "0", "--password", password, ignored});
  EXPECT_EQ(banner[2], "Access password: " + password);
  const pid_t pid = host_->pid();

  expect_command_line(
      pid, {kProgram, "--port", "0", "--password", std::string(password.size(), '\0'), ignored},
      {password});

  // The ignored argument is left in the argument area alone, the password in the options alone
  // (before any login): one copy each, no wide one.
  for (const std::string& text : {ignored, password}) {
    const std::vector<std::string> pieces = every_piece(text, 8);
    const auto counts = count_in_writable_memory(pid, pieces);
    ASSERT_TRUE(counts) << "the host's memory could not be read";
    const std::size_t narrow = pieces.size() / 2;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ((*counts)[i], i < narrow ? 1u : 0u)
          << text << (i < narrow ? ", UTF-8 " : ", UTF-16 ") << pieces[i % narrow];
    }
  }
  EXPECT_FALSE(login_token(port_of(banner), password).empty()) << "the server has the password";
}

// Every value typed for the password is blanked, not only the one the host takes: a repeat's,
// and what follows "--password=", a form the host does not read (it makes a password of its own
// then). Neither is left anywhere in the host once it has read its options.
TEST_F(ConsoleHost, EveryPasswordValueIsBlankedInTheArguments) {
  const std::string first = random_secret(15);
  const std::string repeat = random_secret(15);
  const std::string joined = random_secret(15);
  const auto zeros = [](const std::string& text) { return std::string(text.size(), '\0'); };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> blanked;  // as other users read them then, the program path first
    std::string password_line;         // a pattern
  };
  const Case cases[] = {
      {{"--port", "0", "--password", first, "--password", repeat, "--password=" + joined},
       {kProgram, "--port", "0", "--password", zeros(first), "--password", zeros(repeat),
        "--password=" + zeros(joined)},
       "Access password: " + first},
      {{"--port", "0", "--password=" + joined},
       {kProgram, "--port", "0", "--password=" + zeros(joined)},
       "Access password: [0-9a-f]{24}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    const auto banner = start(c.args);
    EXPECT_THAT(banner[2], MatchesRegex(c.password_line));
    expect_command_line(host_->pid(), c.blanked, {first, repeat, joined});

    std::vector<std::string> pieces = every_piece(repeat, 8);
    const std::vector<std::string> joined_pieces = every_piece(joined, 8);
    pieces.insert(pieces.end(), joined_pieces.begin(), joined_pieces.end());
    const auto counts = count_in_writable_memory(host_->pid(), pieces);
    ASSERT_TRUE(counts) << "the host's memory could not be read";
    for (std::size_t i = 0; i < pieces.size(); ++i)
      EXPECT_EQ((*counts)[i], 0u) << pieces[i];
  }
}

// The run scripts set up and build before the program starts, which can take minutes: their
// arguments are out of sight of other users meanwhile, and reach the program unchanged.
TEST(RunScripts, KeepTheirArgumentsOutOfTheirCommandLineAndHandThemOnExactly) {
  const TempDir dir;
  const std::string script = (dir.path() / "run.sh").string();
  {
    std::ofstream out(script);
    out << "set -euo pipefail\n"
        << "source " << ORVO_PRIVATE_ARGUMENTS_SCRIPT << "\n"
        << "tr '\\0' ' ' < /proc/$$/cmdline; echo\n"
        << "printf '[%s]\\n' \"$@\"\n";
  }
  const std::vector<std::string> given{"--password", "a secret", "",       "two\nlines",
                                       "it's",       "$(id)",    "*",      "--lan"};
  std::vector<std::string> command{"bash", script};
  command.insert(command.end(), given.begin(), given.end());
  const ProgramResult run = run_program(command);
  ASSERT_EQ(run.status, 0) << run.err;
  std::string handed_on;
  for (const std::string& argument : given)
    handed_on += "[" + argument + "]\n";
  EXPECT_EQ(run.out, "bash " + script + " \n" + handed_on);
}

std::unique_ptr<WebSocketClient> open_viewer(std::uint16_t port) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto client = WebSocketClient::open(
      port, {{"Origin", origin}, {"Cookie", session_cookie(login_token(port, kPassword))}});
  if (!client) throw std::runtime_error(client.error());
  (*client)->read_type("hello");
  return std::move(*client);
}

struct Delivery {
  std::optional<nlohmann::json> video;  // the "video" message before the bytes, in HEVC mode
  std::string bytes;
};

// Sends "frame" until one is answered with a binary message; waiting notices ask again.
Delivery pull(WebSocketClient& client) {
  client.send_text(R"({"type":"frame"})");
  Delivery delivery;
  for (int i = 0; i < 400; ++i) {
    auto message = client.read(10s);
    if (!message) throw std::runtime_error("no delivery: " + message.error().reason);
    if (!message->text) {
      delivery.bytes = std::move(message->data);
      return delivery;
    }
    auto value = nlohmann::json::parse(message->data);
    const auto type = value.value("type", "");
    if (type == "video") delivery.video = std::move(value);
    if (type == "waiting" || type == "video_wait") client.send_text(R"({"type":"frame"})");
  }
  throw std::runtime_error("only waiting notices");
}

class ConsoleHostStop : public ConsoleHost, public ::testing::WithParamInterface<int> {};

TEST_P(ConsoleHostStop, AViewerPullsPicturesAndPacketsThenTheSignalStopsTheHost) {
  const auto port = port_of(start({"--port", "0", "--password", kPassword}));
  auto viewer = open_viewer(port);

  viewer->send_text(R"({"type":"stream","format":"jpeg"})");
  const Delivery picture = pull(*viewer);
  ASSERT_GE(picture.bytes.size(), 4u);
  EXPECT_EQ(picture.bytes.substr(0, 2), "\xFF\xD8");

  viewer->send_text(R"({"type":"stream","format":"hevc-fmp4"})");
  const Delivery packet = pull(*viewer);
  ASSERT_TRUE(packet.video);
  EXPECT_EQ((*packet.video)["reset"], true);
  EXPECT_EQ(packet.bytes.substr(4, 4), "ftyp");

  const auto signalled = std::chrono::steady_clock::now();
  host_->send_signal(GetParam());
  // The viewer sees its close; the process ends on its own with success.
  while (true) {
    auto message = viewer->read(10s);
    if (!message) {
      EXPECT_NE(message.error().end, WebSocketClient::ReadEnd::timeout);
      break;
    }
  }
  const auto status = host_->wait(10s);
  ASSERT_TRUE(status) << "the host did not end";
  EXPECT_EQ(*status, 0) << host_->error_text();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 6s);
  // The port is free again at once.
  EXPECT_TRUE(platform::open_listening_socket(false, port, 4));
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleHostStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

}  // namespace
}  // namespace orvo::console
