// The console host as a process: its option errors and exit codes, --help, the banner, a viewer
// pulling pictures and packets through it on Xvfb, and its stop on SIGINT and SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "bin/quillet-windows/console_options.h"
#include "integration/process_probe.h"
#include "platform/listen_socket.h"
#include "support/http_client.h"
#include "support/login_routes.h"
#include "support/other_user.h"
#include "support/polling.h"
#include "support/process_memory.h"
#include "support/programs.h"
#include "support/raw_connection.h"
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

// How many whole copies of a secret the host holds: each of its 8-byte pieces, at every offset,
// found that many times in UTF-8 and never in UTF-16LE (a copy only partly wiped still shows).
struct ExpectedCopies {
  std::string secret;
  std::size_t copies;
};

// One search of the host's writable memory for every piece of every secret; each piece found
// another number of times is a failure, told with `after`, and the sum of what was found beyond
// (or short of) the expectations is printed per secret.
void expect_copies_in_memory(pid_t pid, const std::vector<ExpectedCopies>& secrets,
                             std::string_view after) {
  std::vector<std::string> pieces;
  std::vector<std::size_t> narrow_pieces;  // per secret; as many wide ones follow them
  for (const ExpectedCopies& expected : secrets) {
    std::vector<std::string> own = every_piece(expected.secret, 8);
    narrow_pieces.push_back(own.size() / 2);
    std::ranges::move(own, std::back_inserter(pieces));
  }
  const auto counts = count_in_writable_memory(pid, pieces);
  ASSERT_TRUE(counts) << "the host's memory could not be read";
  std::vector<std::string> off_by;
  bool any_off = false;
  std::size_t at = 0;
  for (std::size_t s = 0; s < secrets.size(); ++s) {
    const ExpectedCopies& expected = secrets[s];
    const std::size_t narrow = narrow_pieces[s];
    std::size_t off = 0;
    for (std::size_t i = 0; i < 2 * narrow; ++i, ++at) {
      const std::size_t wanted = i < narrow ? expected.copies : 0;
      const std::size_t found = (*counts)[at];
      if (found == wanted) continue;
      off += found > wanted ? found - wanted : wanted - found;
      ADD_FAILURE() << after << ": " << expected.secret << (i < narrow ? ", UTF-8" : ", UTF-16")
                    << " piece " << i % narrow << " found " << found << " times, expected "
                    << wanted;
    }
    any_off = any_off || off != 0;
    off_by.push_back(std::to_string(off));
  }
  if (any_off) {
    std::cout << after << ":";
    for (const std::string& off : off_by)
      std::cout << " " << off;
    std::cout << " pieces off, per secret\n";
  }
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
  expect_copies_in_memory(pid, {{ignored, 1}, {password, 1}}, "once the options are read");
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

    expect_copies_in_memory(host_->pid(), {{repeat, 0}, {joined, 0}}, "once the options are read");
  }
}

// The run scripts set up and build before the program starts, which can take minutes: their
// arguments are out of sight of other users meanwhile, and reach the program unchanged. Only the
// script's own restart hands them on through its environment: a variable of that name from
// elsewhere, even empty, neither replaces nor drops the arguments given, and goes no further.
TEST(RunScripts, KeepTheirArgumentsOutOfTheirCommandLineAndHandThemOnExactly) {
  const TempDir dir;
  const std::string script = (dir.path() / "run.sh").string();
  {
    std::ofstream out(script);
    out << "set -euo pipefail\n"
        << "source " << ORVO_PRIVATE_ARGUMENTS_SCRIPT << "\n"
        << "tr '\\0' ' ' < /proc/$$/cmdline; echo\n"
        << "printf '[%s]\\n' \"$@\"\n"
        << "env | grep ^ORVO_SCRIPT_ || true\n";
  }
  const std::vector<std::string> given{"--password", "a secret", "",  "two\nlines",
                                       "it's",       "$(id)",    "*", "--lan"};
  std::string handed_on;
  for (const std::string& argument : given)
    handed_on += "[" + argument + "]\n";
  struct Case {
    std::vector<std::string> args;
    Environment environment;
    std::string out;
  };
  const Case cases[] = {
      {given, {}, handed_on},
      {given, {{"ORVO_SCRIPT_ARGUMENTS", ""}}, handed_on},
      {given, {{"ORVO_SCRIPT_ARGUMENTS", "--forged"}}, handed_on},
      {given,
       {{"ORVO_SCRIPT_ARGUMENTS", "--forged"}, {"ORVO_SCRIPT_ARGUMENTS_OWNER", "1 1"}},
       handed_on},
      // No arguments: none, not the variable's.
      {{}, {{"ORVO_SCRIPT_ARGUMENTS", "--forged"}}, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    std::vector<std::string> command{"bash", script};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const ProgramResult run = run_program(command, c.environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "bash " + script + " \n" + c.out);
  }
}

// The process's open descriptors above the standard streams that are pipes, as /proc names them
// ("pipe:[<inode>]").
std::vector<std::string> pipes_of(pid_t pid) {
  std::vector<std::string> pipes;
  for (const int fd : open_descriptors(pid)) {
    std::error_code error;
    const auto link = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
    if (!error && fd > 2 && link.string().starts_with("pipe:")) pipes.push_back(link.string());
  }
  return pipes;
}

bool ended(pid_t pid) {
  const char state = process_state(pid);
  return state == '?' || state == 'Z';
}

// The run script as a user starts it in a terminal without a display, the password given twice
// and in the "=" form, every process's command line read by another user from before the script
// starts until the host serves: from the script's restart on, none shows any of them but the
// host's own for the moment between its start and its reading of its options, and then the
// host's shows them blanked. The display's watcher waits in a read of a pipe that the host
// holds, starting nothing, and takes the display away once the host is killed.
TEST(RunScripts, NoCommandLineShowsThePasswordsFromTheRunScriptsRestartToTheServingHost) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xterm"}) {
    if (::access(tool, X_OK) != 0) ORVO_TOOL_MISSING("no " << tool);
  }
  // The run script and its helpers as they are, a set-up and a build that find everything done,
  // and the built host where the build leaves it.
  const TempDir tree("orvo_run_tree");
  const std::filesystem::path scripts = tree.path() / "scripts";
  const std::filesystem::path sources =
      std::filesystem::path(ORVO_PRIVATE_ARGUMENTS_SCRIPT).parent_path();
  for (const char* name : {"run-host.sh", "private-arguments.sh", "with-display.sh"})
    write_program(scripts / name, read_file(sources / name));
  for (const char* name : {"setup-deps.sh", "build.sh"})
    write_program(scripts / name, "#!/bin/sh\n");
  const std::filesystem::path host = tree.path() / "build/src/bin/quillet-windows/quillet-windows";
  std::filesystem::create_directories(host.parent_path());
  std::filesystem::create_symlink(kProgram, host);

  const std::string password = random_secret(16);
  const std::string repeat = random_secret(16);
  const std::string joined = random_secret(16);
  auto watch = CommandLineWatch::start({password, repeat, joined});
  if (!watch) GTEST_SKIP() << watch.error();
  const std::vector<std::string> command{"bash",
                                         (scripts / "run-host.sh").string(),
                                         "--port",
                                         "0",
                                         "--password",
                                         password,
                                         "--password",
                                         repeat,
                                         "--password=" + joined};
  auto run = ChildProcess::start(command, clean_environment({{"DISPLAY", ""}}));
  ASSERT_NE(run, nullptr);
  const pid_t pid = run->pid();  // the script's, then the display script's, then the host's
  const auto started = run->read_line(60s);
  ASSERT_TRUE(started && started->starts_with("started Xvfb on :")) << run->error_text();
  const std::string display = started->substr(started->find(':'));
  std::vector<std::string> banner;
  for (int i = 0; i < 6; ++i) {
    auto line = run->read_line(60s);
    ASSERT_TRUE(line) << "banner cut short: " << run->error_text();
    banner.push_back(std::move(*line));
  }
  EXPECT_EQ(banner[2], "Access password: " + password);
  const std::string prefix = "Browser: http://127.0.0.1:";
  const auto port = static_cast<std::uint16_t>(std::stoi(banner.at(1).substr(prefix.size())));
  ASSERT_TRUE(within(60s, [&] { return !login_token(port, password).empty(); }));

  const auto zeros = [](const std::string& text) { return std::string(text.size(), '\0'); };
  expect_command_line(pid,
                      {host.string(), "--port", "0", "--password", zeros(password), "--password",
                       zeros(repeat), "--password=" + zeros(joined)},
                      {password, repeat, joined});

  std::size_t sweeps = 0;
  const auto sightings = watch->stop(sweeps);
  ASSERT_TRUE(sightings) << sightings.error();
  const std::string as_typed = command_line_of(command);
  std::size_t allowed = 0;
  for (const CommandLineWatch::Sighting& sighting : *sightings) {
    // The run script before its restart, and the host before it has read its options.
    const bool first_moment =
        sighting.command_line == as_typed ||
        (sighting.pid == pid && sighting.command_line.starts_with(host.string() + '\0'));
    if (first_moment) {
      ++allowed;
      continue;
    }
    std::string shown = sighting.command_line;
    std::ranges::replace(shown, '\0', ' ');
    ADD_FAILURE() << "process " << sighting.pid << " showed a password: " << shown;
  }
  EXPECT_GT(sweeps, 0u);
  std::cout << sweeps << " sweeps of /proc; " << allowed
            << " sightings of the script's first command line or the host's first moment\n";

  // The watcher reads the pipe whose writing end the host holds, and starts nothing meanwhile.
  const std::vector<std::string> host_pipes = pipes_of(pid);
  const std::vector<pid_t> readers = processes_where([&](const std::filesystem::path& process) {
    std::error_code error;
    const auto input = std::filesystem::read_symlink(process / "fd/0", error);
    return !error && process.filename() != std::to_string(pid) &&
           std::ranges::find(host_pipes, input.string()) != host_pipes.end();
  });
  ASSERT_EQ(readers.size(), 1u) << "one watcher reads a pipe the host holds";
  const pid_t watcher = readers[0];
  const auto children_of_watcher = [watcher] {
    return processes_where([watcher](const std::filesystem::path& process) {
      const auto fields = stat_fields_after_name(std::stoi(process.filename().string()));
      return fields.size() > 1 && fields[1] == std::to_string(watcher);
    });
  };
  for (int look = 0; look < 5; ++look) {
    EXPECT_THAT(children_of_watcher(), ::testing::IsEmpty()) << "the watcher started a process";
    std::this_thread::sleep_for(50ms);
  }
  // Its arguments name what it takes away: Xvfb, the xterm and the file of the display number.
  const std::vector<std::string> watched =
      split(file_text("/proc/" + std::to_string(watcher) + "/cmdline"), '\0');
  ASSERT_EQ(watched.size(), 7u);
  const pid_t xvfb = std::stoi(watched[4]);
  const pid_t xterm = std::stoi(watched[5]);
  const std::filesystem::path number_file = watched[6];
  EXPECT_FALSE(ended(xvfb));
  EXPECT_FALSE(ended(xterm));

  run->send_signal(SIGKILL);
  EXPECT_EQ(run->wait(20s), 128 + SIGKILL);
  EXPECT_TRUE(within(20s, [&] { return ended(xvfb) && ended(xterm) && ended(watcher); }))
      << "the display went with the host";
  EXPECT_TRUE(within(20s, [&] {
    return !std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1)) &&
           !std::filesystem::exists(number_file);
  }));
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

// A submitted password, right or wrong, passes through the connection's read buffer, the body
// and the body reader; once its login is answered (or its connection has ended in the middle of
// the body) nothing of it is left in the host, whose one copy of the right one is its own
// configured password. Each route comes from an address of its own, so that the attempt limits
// let every login through to the password check.
TEST_F(ConsoleHost, ASubmittedPasswordLeavesNothingBehindOnceItsLoginIsAnswered) {
  const std::string right = random_secret(32);
  const std::string wrong = random_secret(32);
  const std::uint16_t port = port_of(start({"--port", "0", "--password", right}));
  const auto expect_only_the_configured_copy = [&](std::string_view after) {
    expect_copies_in_memory(host_->pid(), {{right, 1}, {wrong, 0}}, after);
  };
  expect_only_the_configured_copy("before any login");

  int client = 10;
  for (const LoginRoute& route : login_routes(port)) {
    for (const bool is_right : {true, false}) {
      const std::string after =
          std::string("a ") + (is_right ? "right" : "wrong") + " password's login " + route.name;
      const std::string source = "127.0.0." + std::to_string(client++);
      auto connection = RawConnection::open(port, source);
      ASSERT_TRUE(connection) << "no connection from " << source;
      ASSERT_EQ(send_login(*connection, route, is_right ? right : wrong, is_right),
                route.answers(is_right))
          << after;
      // The connection stays open where the host keeps it: what it holds must be clear already.
      expect_only_the_configured_copy(after);
    }
  }
}

}  // namespace
}  // namespace orvo::console
