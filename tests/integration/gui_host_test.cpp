// The desktop program as a process: --version-json and --help byte for byte, the launch
// warnings on standard error, the encoder self-test's verdicts and exit statuses, the one
// instance per machine, with the settings folder pointed at a temporary directory, and its
// window with and without a tray on a private session bus.
//
// The single-instance name is one per network namespace. Each test process moves into a network
// namespace of its own when it may (as root), so these tests can neither meet a copy of the
// program that runs elsewhere on the machine nor each other; CTest's resource lock covers the
// case where it may not.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_app.h"
#include "app/window.h"
#include "bin/orvo-gui/launch_config.h"
#include "integration/process_probe.h"
#include "platform/fake_clipboard.h"
#include "platform/single_instance.h"
#include "platform/x11_clipboard.h"
#include "server/build_label.h"
#include "settings/user_settings.h"
#include "support/http_client.h"
#include "support/login_routes.h"
#include "support/loopback.h"
#include "support/other_user.h"
#include "support/polling.h"
#include "support/process_memory.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/session_bus.h"
#include "support/tray_host.h"
#include "support/x11_windows.h"
#include "support/xvfb.h"

namespace orvo::gui {
namespace {

using namespace orvo::testing;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Args = std::vector<std::string>;
using Variables = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kProgram = ORVO_GUI_PATH;
constexpr const char* kInstanceName = "Global\\Orvo.SingleInstance";
constexpr const char* kAlreadyRunning = "Orvo 已在运行(请看屏幕右下角通知栏图标)。\n";
// Without a display GLFW cannot start; its own description follows the program's words.
constexpr const char* kNoWindow =
    "无法创建窗口：X11: The DISPLAY environment variable is missing\n";

// Copied from the program's help as it must read, uneven columns and all.
constexpr const char* kUsage =
    "Orvo Windows GUI\n"
    "\n"
    "Usage:\n"
    "  orvo-gui.exe [--autostart] [--device-id <id>] [--port 8787] [--fps 30]\n"
    "                  [--password <password>] [--lan] [--jpeg-width 1920]\n"
    "                  [--jpeg-quality 75]\n"
    "\n"
    "Options:\n"
    "  --version-json      Print machine-readable release identity and exit\n"
    "  --transport <mode>   frp-inprocess (compiled only) / datachannel\n"
    "  --no-updates         Do not create an online-update worker for this launch\n"
    "  --encoder <name>    auto (NVIDIA first), nvidia (strict), intel (strict)\n"
    "  --autostart          Start sharing immediately (otherwise restore last sharing state)\n"
    "  --no-autostart       Skip automatic sharing for this launch only\n"
    "  --device-id <id>     Show the tunnel URL registered on the relay by the\n"
    "                       external agent for this device ID\n"
    "  --port <n>           HTTP/WS port on the loopback interface (default 8787)\n"
    "  --fps <n>            HEVC frame pacing, 1..=60; JPEG capped at 20 (default 30; saved "
    "preference takes precedence)\n"
    "  --password <value>   Access password; when autostarting without one a\n"
    "                       random password is generated (shown in the window)\n"
    "  --lan                Bind beyond loopback for LAN access (off by default)\n"
    "  --jpeg-width <n>     JPEG encode width cap, 640..=3840 (default 1920)\n"
    "  --jpeg-quality <n>   JPEG quality, 30..=95 (default 75)\n"
    "\n"
    "Options can also be set with QUILLET_PORT / QUILLET_FPS / QUILLET_PASSWORD /\n"
    "QUILLET_JPEG_WIDTH / QUILLET_JPEG_QUALITY / QUILLET_LAN and the tunnel URL\n"
    "display with ORVO_DEVICE_ID / ORVO_RELAY_URL environment variables.\n"
    "DataChannel/local mode serves http://127.0.0.1:<port>; FRP mode uses memory-only Orvo and "
    "exposes no local TCP listener.\n"
    "FRP automatically requests memory-only leases over signed HTTPS; manual import is a debug "
    "path.\n"
    "ORVO_FRP_CONTROL_URL overrides the trusted HTTPS control endpoint; no credentials go on the "
    "command line.\n";

std::string version_line() {
  return R"({"architecture":"x86_64","buildId":")" + std::string(server::kBuildLabel) +
         R"(","defaultVideoFps":30,"frpAutomaticProvisioningCompiled":false,)"
         R"("frpControlProtocol":1,"frpInProcessCompiled":false,"gpuPipelineDefault":true,)"
         R"("jpegFallbackDisabled":true,"product":"Orvo","releaseVersion":"0.1.5",)"
         R"("updateChannel":"experimental","updateVariant":"gpu-nv12-v1-fmp4-no-jpeg"})"
         "\n";
}

class GuiProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Children inherit the namespace, so the program and the guards of this process meet.
    static const bool moved = ::unshare(CLONE_NEWNET) == 0;
    (void)moved;
  }

  // The program with none of the variables a test's shell might carry, settings under the
  // test's own folder unless `with_settings` is false, no display, and `variables` set.
  ProgramResult run(const Args& args, const Variables& variables = {}, bool with_settings = true) {
    return run_program(command(args, variables, with_settings));
  }

  // The same program started and left running.
  std::unique_ptr<ChildProcess> start(const Args& args) {
    return ChildProcess::start(command(args, {}, true));
  }

  Args command(const Args& args, const Variables& variables, bool with_settings) const {
    Args command{"env"};
    for (const char* name :
         {"DISPLAY", "LOCALAPPDATA", "QUILLET_PORT", "QUILLET_FPS", "QUILLET_JPEG_WIDTH",
          "QUILLET_JPEG_QUALITY", "QUILLET_PASSWORD", "QUILLET_LAN", "ORVO_DEVICE_ID",
          "ORVO_TRANSPORT", "ORVO_GPU_PIPELINE", "HOST_STANDIN_HEVC_ENCODERS"}) {
      command.push_back("-u");
      command.push_back(name);
    }
    if (with_settings) command.push_back("LOCALAPPDATA=" + app_data_.path().string());
    for (const auto& [name, value] : variables)
      command.push_back(name + "=" + value);
    command.push_back(kProgram);
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  std::filesystem::path settings_file() const { return app_data_.path() / "Orvo/settings.json"; }

  TempDir app_data_{"orvo_gui_appdata"};
};

TEST_F(GuiProgram, VersionJsonIsOneExactLineWhateverElseIsGiven) {
  const Args cases[] = {
      {"--version-json"},
      {"--help", "--version-json"},
      {"--probe-encoder", "auto", "--version-json"},
      {"--version-json", "--probe-encoder", "NVIDIA"},
      {"--port", "abc", "--encoder", "NVIDIA", "-h", "--version-json"},
      {"--password", "--version-json"},
  };
  for (const Args& args : cases) {
    const ProgramResult run = this->run(args);
    EXPECT_EQ(run.status, 0) << args.front();
    EXPECT_EQ(run.out, version_line()) << args.front();
    EXPECT_EQ(run.err, "") << args.front();
  }
  // Without a settings folder and while another instance runs, the same.
  const ProgramResult unset = run({"--version-json"}, {}, false);
  EXPECT_EQ(unset.status, 0);
  EXPECT_EQ(unset.out, version_line());
  const auto holder = platform::SingleInstanceGuard::claim(kInstanceName);
  ASSERT_EQ(holder.state(), platform::InstanceClaim::held) << holder.failure();
  const ProgramResult beside = run({"--version-json", "--help"});
  EXPECT_EQ(beside.status, 0);
  EXPECT_EQ(beside.out, version_line());
  EXPECT_EQ(beside.err, "");
  // Nothing about it touched the settings.
  EXPECT_FALSE(std::filesystem::exists(app_data_.path() / "Orvo"));
}

TEST_F(GuiProgram, HelpPrintsTheUsageTextBeforeAnyOptionIsRead) {
  const Args cases[] = {
      {"--help"},
      {"-h"},
      {"--port", "abc", "--encoder", "NVIDIA", "--help"},
      {"--help", "--probe-encoder"},  // a self-test without a value is no self-test
  };
  for (const Args& args : cases) {
    const ProgramResult run = this->run(args, {{"QUILLET_FPS", "x"}});
    EXPECT_EQ(run.status, 0) << args.back();
    EXPECT_EQ(run.out, kUsage) << args.back();
    EXPECT_EQ(run.err, "") << args.back();
  }
}

TEST_F(GuiProgram, BadLaunchValuesGiveOneWarningLineEachAndTheirDefaults) {
  const ProgramResult run = this->run({"--port", "70000", "--fps", "x", "--jpeg-quality", "300",
                                       "--transport", "DataChannel", "--encoder", "NVIDIA"},
                                      {{"QUILLET_JPEG_WIDTH", "wide"}});
  EXPECT_EQ(run.err,
            "参数 --port=70000 无效(端口无效),使用默认值。\n"
            "参数 --fps=x 无效(FPS 无效),使用默认值。\n"
            "参数 --jpeg-width=wide 无效(JPEG 宽度无效),使用默认值。\n"
            "参数 --jpeg-quality=300 无效(JPEG 质量无效),使用默认值。\n"
            "参数 --transport=DataChannel 无效(未知远程传输方式),使用默认值。\n"
            "编码器需要 auto / nvidia / intel\n" +
                std::string(kNoWindow));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 1) << "no display, no window";

  const ProgramResult variable = this->run({}, {{"QUILLET_PORT", "abc"}});
  EXPECT_EQ(variable.err, "参数 --port=abc 无效(端口无效),使用默认值。\n" + std::string(kNoWindow));

  // Values that parse pass, out of a session's ranges or not; a bare --probe-encoder is ignored.
  const ProgramResult accepted =
      this->run({"--port", "+8080", "--fps", "0", "--jpeg-quality", "200", "--probe-encoder"},
                {{"QUILLET_LAN", "true"}, {"QUILLET_PASSWORD", ""}, {"QUILLET_PORT", "abc"}});
  EXPECT_EQ(accepted.err, kNoWindow);
  EXPECT_EQ(accepted.status, 1);
}

TEST_F(GuiProgram, TheLaunchReadsTheSettingsWithoutChangingThem) {
  const std::string saved =
      "{\n  \"encoder\": \"intel\",\n  \"fps\": 45,\n  \"resumeSharing\": true,\n"
      "  \"transport\": \"frp-inprocess\",\n  \"version\": 4\n}";
  std::filesystem::create_directories(settings_file().parent_path());
  write_file(settings_file(),
             std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
  const ProgramResult run = this->run({"--no-autostart", "--encoder", "NVIDIA"});
  EXPECT_EQ(run.err, "编码器需要 auto / nvidia / intel\n" + std::string(kNoWindow));
  EXPECT_EQ(read_file(settings_file()), saved);

  // A file that is no JSON gives the defaults silently.
  const std::string broken = "{ not json";
  write_file(settings_file(),
             std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()));
  EXPECT_EQ(this->run({}).err, kNoWindow);
  EXPECT_EQ(read_file(settings_file()), broken);
}

// The self-test on the real encoder and the real clock. What holds at any speed: a pass counts
// twelve fragments, or at least two when the five seconds came first; a machine too busy to
// encode two pictures in five seconds gets the verdict's own failure, and nothing else. (The
// verdict's rules themselves are tested on a scripted clock.)
void expect_self_test_verdict(const ProgramResult& run, const std::string& label) {
  if (run.status == 0) {
    EXPECT_THAT(run.out,
                MatchesRegex(label + "；([2-9]|1[012]) 个 HEVC 分片；hvc1\\.1\\.6\\.L93\\.90\n"));
    return;
  }
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, MatchesRegex("(.*\n)?硬件编码器没有输出连续 HEVC 图片\n"));
}

TEST_F(GuiProgram, TheSelfTestPassesOnTheStandInEncoder) {
  expect_self_test_verdict(this->run({"--probe-encoder", "auto"}),
                           "NVIDIA HEVC Encoder \\(x265 software stand-in\\) \\[NVIDIA adapter\\]");
  expect_self_test_verdict(
      this->run({"--probe-encoder", "intel"}, {{"HOST_STANDIN_HEVC_ENCODERS", "both"}}),
      "Intel\\(R\\) Quick Sync Video H\\.265 Encoder MFT.*");
}

TEST_F(GuiProgram, TheSelfTestFailsWithOneLineAndStatusOne) {
  struct Case {
    Args args;
    Variables variables;
    std::string last_line_start;
  };
  const Case cases[] = {
      {{"--probe-encoder", "intel"}, {}, "所有硬件 HEVC MFT 初始化失败: "},
      {{"--probe-encoder", "nvidia"},
       {{"HOST_STANDIN_HEVC_ENCODERS", "intel"}},
       "所有硬件 HEVC MFT 初始化失败: "},
      {{"--probe-encoder", "auto"},
       {{"HOST_STANDIN_HEVC_ENCODERS", "none"}},
       "所有硬件 HEVC MFT 初始化失败: "},
  };
  for (const Case& c : cases) {
    const ProgramResult run = this->run(c.args, c.variables);
    EXPECT_EQ(run.status, 1) << c.args.back();
    EXPECT_EQ(run.out, "") << c.args.back();
    ASSERT_THAT(run.err, EndsWith("\n"));
    const std::string body = run.err.substr(0, run.err.size() - 1);
    const std::string last = body.substr(body.rfind('\n') + 1);
    EXPECT_THAT(last, StartsWith(c.last_line_start)) << run.err;
  }
  // A preference the parser refuses is the only line, before any engine starts.
  for (const Args& args : {Args{"--probe-encoder", "NVIDIA"}, Args{"--probe-encoder", ""},
                           Args{"--probe-encoder", "--help"}}) {
    const ProgramResult run = this->run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "编码器需要 auto / nvidia / intel\n");
  }
}

TEST_F(GuiProgram, ASecondInstanceSaysSoAndEndsWhileTheSelfTestStillRuns) {
  const auto holder = platform::SingleInstanceGuard::claim(kInstanceName);
  ASSERT_EQ(holder.state(), platform::InstanceClaim::held) << holder.failure();
  for (const Args& args : {Args{}, Args{"--help"}, Args{"--port", "abc", "--autostart"}}) {
    const ProgramResult run = this->run(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, kAlreadyRunning);
    EXPECT_EQ(run.out, "");
  }
  expect_self_test_verdict(this->run({"--probe-encoder", "auto"}), "NVIDIA HEVC Encoder .+");
}

// A process of the test's own that takes the name, optionally starts a program that lives on
// (as the update script would), and waits to be killed.
class Holder {
 public:
  explicit Holder(bool start_child) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(report[0]);
      const auto guard = platform::SingleInstanceGuard::claim(kInstanceName);
      pid_t child = 0;
      if (guard.state() == platform::InstanceClaim::held && start_child) {
        child = ::fork();
        if (child == 0) {
          ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
          ::_exit(127);
        }
      }
      const int reported[2] = {guard.state() == platform::InstanceClaim::held ? 1 : 0,
                               static_cast<int>(child)};
      (void)!::write(report[1], reported, sizeof reported);
      while (true)
        ::pause();
    }
    ::close(report[1]);
    int reported[2] = {0, 0};
    const bool read_all = ::read(report[0], reported, sizeof reported) == sizeof reported;
    ::close(report[0]);
    held_ = read_all && reported[0] == 1;
    child_ = reported[1];
  }
  ~Holder() {
    kill_holder();
    if (child_ > 0) ::kill(child_, SIGKILL);
  }

  bool held() const { return held_; }
  pid_t child() const { return child_; }
  void kill_holder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t child_ = 0;
  bool held_ = false;
};

bool has_executed(pid_t pid, std::string_view program) {
  char target[256] = {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).ends_with(program);
}

TEST_F(GuiProgram, TheNameIsFreeOnceItsHolderIsKilledEvenWhenItsChildLivesOn) {
  for (const bool start_child : {false, true}) {
    Holder holder(start_child);
    ASSERT_TRUE(holder.held()) << start_child;
    if (start_child) {
      ASSERT_GT(holder.child(), 0);
      // The child's copy of the socket goes with its exec.
      for (int i = 0; i < 500 && !has_executed(holder.child(), "sleep"); ++i)
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(run({}).err, kAlreadyRunning) << start_child;

    holder.kill_holder();
    if (start_child) {
      EXPECT_EQ(::kill(holder.child(), 0), 0) << "the child lives on";
    }
    const ProgramResult after = run({});
    EXPECT_EQ(after.err, kNoWindow) << start_child;
    EXPECT_EQ(after.status, 1);
  }
  // And a run that got past the check gives the name up when it ends.
  EXPECT_EQ(platform::SingleInstanceGuard::claim(kInstanceName).state(),
            platform::InstanceClaim::held);
}

// Any local user may bind the abstract name; one that does must not keep the program from
// starting (the Windows mutex of another user is refused by its access rights, and the start
// goes on without the guard). Whether the other user's process listens or is merely bound.
TEST_F(GuiProgram, ANameHeldByAnotherUserDoesNotStopTheStart) {
  if (const std::string why = cannot_run_as_other_user(); !why.empty()) GTEST_SKIP() << why;
  for (const Answering answering : {Answering::listens, Answering::deaf}) {
    const auto holder = other_user_holding(kInstanceName, answering);
    ASSERT_TRUE(holder) << "the other user's process did not bind the name";
    const ProgramResult run = this->run({});
    EXPECT_EQ(run.err, kNoWindow) << "went on to its window";
    EXPECT_EQ(run.status, 1);
  }
}

// A FIFO where the settings file or the user's key should be used to hang the start for ever,
// with the single-instance name held, so that every later launch said it ran already.
TEST_F(GuiProgram, AFifoInPlaceOfTheSettingsOrTheKeyDoesNotHoldTheStart) {
  std::filesystem::create_directories(settings_file().parent_path());
  const auto key_file = settings_file().parent_path() / "user-data-key";
  ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
  {
    const auto program = start({});
    ASSERT_TRUE(program);
    EXPECT_EQ(program->wait(30s), 1) << "the start still waits on the FIFO";
    EXPECT_EQ(program->error_text(), kNoWindow);
  }
  // The key is opened only for a remembered password.
  std::filesystem::remove(settings_file());
  const std::string saved =
      R"({"rememberPassword":true,"protectedPassword":")" + std::string(64, 'a') + R"("})";
  write_file(settings_file(),
             std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
  ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);
  const auto program = start({});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->wait(30s), 1) << "the start still waits on the key's FIFO";
  EXPECT_EQ(program->error_text(), kNoWindow);
  EXPECT_EQ(run({}).err, kNoWindow) << "and the name is free again";
}

// Diagnostics are single lines: an option value with a line break used to write a second,
// forged line on standard error.
TEST_F(GuiProgram, AnOptionValueWithALineBreakStaysOnItsWarningLine) {
  const ProgramResult run =
      this->run({"--port", "80\nFAKE: Orvo 已在运行", "--transport", "\x1b[2Jdatachannel"});
  EXPECT_EQ(run.err,
            "参数 --port=80\\nFAKE: Orvo 已在运行 无效(端口无效),使用默认值。\n"
            "参数 --transport=\\x1b[2Jdatachannel 无效(未知远程传输方式),使用默认值。\n" +
                std::string(kNoWindow));
  EXPECT_EQ(run.status, 1);
}

// The program with its window on a display of the test's own.
class GuiWindowProgram : public GuiProgram {
 protected:
  static void SetUpTestSuite() {
    GuiProgram::SetUpTestSuite();
    bring_loopback_up();
  }

  void SetUp() override {
    auto server = XvfbServer::start({.width = 1024, .height = 1500});
    if (!server) ORVO_TOOL_MISSING("no X server: " << server.error());
    xvfb_.emplace(std::move(*server));
    // A bus of the test's own, with no watcher unless the test serves one: never the tray host
    // of a desktop the tests happen to run in.
    if (auto bus = SessionBus::start()) bus_.emplace(std::move(*bus));
  }

  std::string bus_address() const {
    return bus_ ? bus_->address() : "unix:path=/nonexistent/orvo-test-bus";
  }

  // The program on the test's display and bus; `wrapper` comes first on the command line (a
  // shell that sets up what the program inherits, say), `environment` holds NAME=value entries
  // of its own.
  std::unique_ptr<ChildProcess> start(const Args& args, const Args& wrapper = {},
                                      const Args& environment = {}) {
    Args command = wrapper;
    const Args program{"env",
                       "-u",
                       "QUILLET_PASSWORD",
                       "-u",
                       "QUILLET_PORT",
                       "-u",
                       "ORVO_AGENT_PATH",
                       "DISPLAY=" + xvfb_->display(),
                       "DBUS_SESSION_BUS_ADDRESS=" + bus_address(),
                       "LIBGL_ALWAYS_SOFTWARE=1",
                       "LOCALAPPDATA=" + app_data_.path().string()};
    command.insert(command.end(), program.begin(), program.end());
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(kProgram);
    command.insert(command.end(), args.begin(), args.end());
    return ChildProcess::start(command);
  }

  std::optional<testing::WindowId> window_of(const ChildProcess& program) {
    std::optional<testing::WindowId> window;
    within(15s, [&] {
      window = testing::find_window_of_process(xvfb_->display(), program.pid());
      return window.has_value();
    });
    return window;
  }

  std::optional<XvfbServer> xvfb_;
  std::optional<SessionBus> bus_;
};

// Without a watcher on the bus there is no tray, so a close quits.
TEST_F(GuiWindowProgram, AnAutomaticStartServesTheLoginAndACloseEndsTheProgram) {
  for (const bool updates : {false, true}) {
    SCOPED_TRACE(updates ? "with the online updater" : "with --no-updates");
    const std::uint16_t port = unused_loopback_port();
    Args args{"--autostart", "--password", "secret-for-window", "--port", std::to_string(port)};
    if (!updates) args.push_back("--no-updates");
    auto program = start(args);
    ASSERT_NE(program, nullptr);
    std::string token;
    ASSERT_TRUE(within(20s, [&] {
      token = login_token(port, "secret-for-window");
      return !token.empty();
    })) << program->error_text();
    // The start writes the settings after its server answers.
    std::string saved;
    within(10s, [&] {
      saved = read_file(settings_file());
      return saved.find("\"resumeSharing\": true") != std::string::npos;
    });
    EXPECT_THAT(saved, HasSubstr("\"resumeSharing\": true"));

    const auto window = window_of(*program);
    ASSERT_TRUE(window) << "the window of process " << program->pid();
    // GLFW creates the window before it maps it; under load the two are seen apart.
    EXPECT_TRUE(within(20s, [&] { return testing::window_mapped(xvfb_->display(), *window); }));
    ASSERT_TRUE(testing::request_close(xvfb_->display(), *window));
    EXPECT_EQ(program->wait(15s), 0) << program->error_text();
    EXPECT_FALSE(loopback_port_accepts(port)) << "sharing stopped with the program";
    EXPECT_EQ(read_file(settings_file()), saved) << "quitting leaves the settings alone";
  }
}

// A stop from outside ends a sharing program as the tray's Quit does: sharing shut down, the
// port closed, the normal exit status. SIGINT also when the program inherited it ignored, as a
// background job of a non-interactive shell does.
// The program shares with a tunnel agent that has started a child in a process group of its
// own and one in a session of its own, all holding the access password: each quit signal stops
// sharing and takes the whole tree with it.
TEST_F(GuiWindowProgram, SigtermSigintAndSighupEndASharingProgramAsItsQuitDoes) {
  struct Case {
    int signal;
    Args wrapper;
  };
  const Case cases[] = {
      {SIGTERM, {}},
      {SIGINT, {"sh", "-c", "trap '' INT; exec \"$@\"", "sh"}},
      {SIGHUP, {}},
  };
  const TempDir agent_dir("orvo_gui_agent");
  const auto script = agent_dir.path() / "agent.js";
  std::filesystem::copy_file(ORVO_FAKE_AGENT_SCRIPT, script);
  for (const Case& c : cases) {
    SCOPED_TRACE(::strsignal(c.signal));
    const std::uint16_t port = unused_loopback_port();
    const std::string password = testing::unique_text("signal-pass-");
    const std::string entry = "ACCESS_PASSWORD=" + password;
    const auto report = agent_dir.path() / ("report-" + std::to_string(c.signal) + ".json");
    auto program = start(
        {"--autostart", "--password", password, "--port", std::to_string(port), "--no-updates"},
        c.wrapper,
        {"ORVO_AGENT_PATH=" + script.string(), "FAKE_AGENT_SCENARIO=tree",
         "FAKE_AGENT_REPORT=" + report.string()});
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(within(20s, [&] { return !login_token(port, password).empty(); }))
        << program->error_text();
    ASSERT_TRUE(within(20s, [&] { return std::filesystem::exists(report); }))
        << "the agent did not start: " << program->error_text();
    const pid_t agent = nlohmann::json::parse(testing::read_file(report))["pid"].get<pid_t>();
    ASSERT_TRUE(within(20s, [&] {
      return testing::holders_in_other_session_and_group(entry, agent);
    })) << "the agent's children did not start";

    program->send_signal(c.signal);
    EXPECT_EQ(program->wait(15s), 0) << program->error_text();
    EXPECT_FALSE(loopback_port_accepts(port)) << "sharing stopped with the program";
    EXPECT_TRUE(
        within(20s, [&] { return testing::processes_with_environment_entry(entry).empty(); }));
    for (const pid_t left : testing::processes_with_environment_entry(entry)) {
      ADD_FAILURE() << "left behind: " << left << " " << testing::process_name(left);
      ::kill(left, SIGKILL);
    }
  }
}

// The run script's display script, as a user runs it in a terminal without a display: a
// Ctrl+C (SIGINT to the terminal's whole foreground group) or a SIGTERM to the script ends the
// program in its own way while its display is there, and then the display goes. No shell around
// the program shows its password to other users meanwhile.
TEST_F(GuiWindowProgram, TheDisplayScriptHandsAStopToTheProgramBeforeItsDisplayGoes) {
  for (const bool ctrl_c : {true, false}) {
    SCOPED_TRACE(ctrl_c ? "Ctrl+C" : "SIGTERM to the script");
    const std::uint16_t port = unused_loopback_port();
    const std::string password = random_secret(16);
    // setsid: the script leads a process group of its own, as a shell's foreground job does.
    auto script =
        ChildProcess::start({"env",
                             "-u",
                             "DISPLAY",
                             "-u",
                             "QUILLET_PASSWORD",
                             "-u",
                             "QUILLET_PORT",
                             "-u",
                             "ORVO_AGENT_PATH",
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvo-test-bus",
                             "LIBGL_ALWAYS_SOFTWARE=1",
                             "LOCALAPPDATA=" + app_data_.path().string(),
                             "setsid",
                             ORVO_WITH_DISPLAY_SCRIPT,
                             kProgram,
                             "--autostart",
                             "--password",
                             password,
                             "--port",
                             std::to_string(port),
                             "--no-updates"});
    ASSERT_NE(script, nullptr);
    const std::optional<std::string> started = script->read_line(20s);
    ASSERT_TRUE(started && started->starts_with("started Xvfb on :")) << script->error_text();
    const std::string socket = "/tmp/.X11-unix/X" + started->substr(started->find(':') + 1);
    ASSERT_TRUE(within(30s, [&] { return !login_token(port, password).empty(); }))
        << script->error_text();
    EXPECT_THAT(processes_showing_in_arguments(password), ::testing::IsEmpty());

    if (ctrl_c) {
      ASSERT_EQ(::kill(-script->pid(), SIGINT), 0);
    } else {
      script->send_signal(SIGTERM);
    }
    EXPECT_EQ(script->wait(20s), 0) << script->error_text();
    EXPECT_THAT(script->error_text(), Not(HasSubstr("X connection"))) << "the display stayed";
    EXPECT_FALSE(loopback_port_accepts(port)) << "sharing stopped with the program";
    EXPECT_TRUE(within(10s, [&] { return !std::filesystem::exists(socket); }))
        << "the display went with the script";
  }
}

// Every value typed for the password is blanked in the program's arguments: the one it takes, a
// repeat's and what follows "--password=". The flags are looked up on the command line as it
// was given all the same: a password "--no-updates" is also that flag, so the program runs
// without the online updater's worker thread, as it would with the flag on its own.
TEST_F(GuiWindowProgram, EveryPasswordValueIsBlankedWhileTheFlagsSeeTheWholeCommandLine) {
  const std::string repeat = random_secret(15);
  const std::string joined = random_secret(15);
  struct Case {
    std::string password;
    std::size_t update_workers;
  };
  const Case cases[] = {{"--no-updates", 0}, {random_secret(15), 1}};
  const auto zeros = [](const std::string& text) { return std::string(text.size(), '\0'); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const std::string port = std::to_string(unused_loopback_port());
    auto program = start({"--autostart", "--port", port, "--password", c.password, "--password",
                          repeat, "--password=" + joined});
    ASSERT_NE(program, nullptr);
    // The application makes its updater before it starts sharing.
    ASSERT_TRUE(within(20s, [&] {
      return !login_token(static_cast<std::uint16_t>(std::stoi(port)), c.password).empty();
    })) << program->error_text();
    const auto workers = [&] { return thread_names(program->pid()).count("orvo-update-wor"); };
    within(10s, [&] { return workers() == c.update_workers; });
    EXPECT_EQ(workers(), c.update_workers);
    expect_command_line(program->pid(),
                        {kProgram, "--autostart", "--port", port, "--password", zeros(c.password),
                         "--password", zeros(repeat), "--password=" + zeros(joined)},
                        {c.password, repeat, joined});
    program->send_signal(SIGTERM);
    EXPECT_EQ(program->wait(15s), 0) << program->error_text();
  }
}

TEST_F(GuiWindowProgram, ASecondInstanceShowsItsMessageWindowUntilEnter) {
  const auto holder = platform::SingleInstanceGuard::claim(kInstanceName);
  ASSERT_EQ(holder.state(), platform::InstanceClaim::held) << holder.failure();
  auto program = start({});
  ASSERT_NE(program, nullptr);
  const auto window = window_of(*program);
  ASSERT_TRUE(window) << program->error_text();
  EXPECT_TRUE(within(20s, [&] { return testing::window_mapped(xvfb_->display(), *window); }));
  EXPECT_EQ(program->wait(500ms), std::nullopt) << "it waits for the user";

  // Without a window manager the keyboard goes to the window under the pointer.
  const auto moved = run_command({"xdotool", "mousemove", "100", "60"}, xvfb_->display());
  ASSERT_EQ(moved.status, 0);
  std::optional<int> status;
  within(10s, [&] {
    run_command({"xdotool", "key", "Return"}, xvfb_->display());
    status = program->wait(300ms);
    return status.has_value();
  });
  EXPECT_EQ(status, 0) << program->error_text();
  EXPECT_EQ(program->error_text().find("已在运行"), std::string::npos)
      << "the text went to the window, not to standard error";
}

// Where the lease import's widgets are in the program's window: the same window and app built in
// this process from the same options, its import section opened, read off its widget log.
struct LeaseLayout {
  Point header;
  Point field;
  Point button;
};

Point centre(const ui::WidgetRecord& record) {
  return {static_cast<int>(record.x + record.width / 2),
          static_cast<int>(record.y + record.height / 2)};
}

// The same window and app built in this process from the same options, drawn a few frames;
// `read` takes what it needs off the widget log (and may change the app and draw again).
template <class Layout>
std::optional<Layout> read_layout(
    const std::string& display, const Args& args, int height,
    const std::function<std::optional<Layout>(ui::DesktopWindow&)>& read) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ui::WindowOptions options;
  options.height = height;
  auto window = ui::NativeWindow::open(options);
  if (!window) return std::nullopt;
  ui::NativeWindow& native = **window;
  ui::AppParts parts;
  parts.prepare_drawing = [&native] { native.prepare_drawing(); };
  parts.backend = [](native::ShareOptions defaults, std::optional<std::string> device) {
    return std::make_unique<native::ShareController>(std::move(defaults), std::move(device),
                                                     std::nullopt);
  };
  parts.tray = [] { return nullptr; };
  parts.clipboard = [] { return std::make_unique<platform::clipboard::FakeClipboard>(); };
  ResolvedLaunch launch = resolve_launch_config(
      args, process_environment, settings::read_launch_settings(settings::settings_path()));
  ui::DesktopWindow desktop(std::move(*window), ui::create_app(parts, std::move(launch.config)));
  for (int i = 0; i < 3; ++i)
    desktop.frame();
  auto layout = read(desktop);
  ::unsetenv("DISPLAY");
  return layout;
}

std::optional<LeaseLayout> lease_layout(const std::string& display, const Args& args, int height) {
  return read_layout<LeaseLayout>(
      display, args, height, [](ui::DesktopWindow& desktop) -> std::optional<LeaseLayout> {
        const ui::WidgetRecord* header = desktop.log().find("调试：导入一次性受限租约（仅内存）",
                                                            ui::WidgetKind::collapsing_header);
        if (!header) return std::nullopt;
        LeaseLayout layout{centre(*header), {}, {}};
        desktop.app().open_import_request = true;
        for (int i = 0; i < 3; ++i)
          desktop.frame();
        const auto fields = desktop.log().all(ui::WidgetKind::text_field);
        const ui::WidgetRecord* button = desktop.log().find("导入到内存", ui::WidgetKind::button);
        if (fields.empty() || !button) return std::nullopt;
        layout.field = centre(*fields.back());
        layout.button = centre(*button);
        return layout;
      });
}

// The program in a window tall enough to show every section, its memory searched for secrets.
class GuiSecretProgram : public GuiWindowProgram {
 protected:
  static constexpr int kHeight = 1400;  // every section in view, no scrolling

  static Args launch_line(const Args& args) {
    Args launch{"orvo-gui"};
    launch.insert(launch.end(), args.begin(), args.end());
    return launch;
  }

  void open_window(const Args& args) {
    program_ = start(args);
    ASSERT_NE(program_, nullptr);
    const auto window = window_of(*program_);
    ASSERT_TRUE(window) << program_->error_text();
    window_ = *window;
    ASSERT_TRUE(within(20s, [&] { return testing::window_mapped(xvfb_->display(), window_); }));
    const std::string id = std::to_string(window_);
    ASSERT_EQ(
        run_command({"xdotool", "windowsize", id, "560", std::to_string(kHeight)}, xvfb_->display())
            .status,
        0);
    std::this_thread::sleep_for(500ms);
  }

  void click_at(Point point) {
    run_command(
        {"xdotool", "mousemove", std::to_string(point.x), std::to_string(point.y), "click", "1"},
        xvfb_->display());
  }

  // ImGui 1.86 reads keys as held at a frame, so each chord stays down for a while.
  void chord(const char* key) {
    run_command({"xdotool", "keydown", "ctrl", "keydown", key}, xvfb_->display());
    std::this_thread::sleep_for(200ms);
    run_command({"xdotool", "keyup", key, "keyup", "ctrl"}, xvfb_->display());
    std::this_thread::sleep_for(200ms);
  }

  void close_program() {
    ASSERT_TRUE(testing::request_close(xvfb_->display(), window_));
    EXPECT_EQ(program_->wait(15s), 0) << program_->error_text();
  }

  std::unique_ptr<ChildProcess> program_;
  testing::WindowId window_ = 0;
};

// The program with the FRP transport saved and its lease import section open.
class GuiLeaseProgram : public GuiSecretProgram {
 protected:
  void open_import_section() {
    const std::string saved = "{\n  \"transport\": \"frp-inprocess\",\n  \"version\": 4\n}";
    std::filesystem::create_directories(settings_file().parent_path());
    write_file(settings_file(),
               std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
    ::setenv("LOCALAPPDATA", app_data_.path().c_str(), 1);
    const Args args{"--no-updates", "--password", "secret-for-window"};
    const auto layout = lease_layout(xvfb_->display(), launch_line(args), kHeight);
    ASSERT_TRUE(layout) << "the import section was not found in the window";
    layout_ = *layout;

    ASSERT_NO_FATAL_FAILURE(open_window(args));
    // The field's background (darker than its card) shows once the import section is open.
    constexpr std::uint32_t kFieldFill = 0x0D1625;
    click_at(layout_.header);
    ASSERT_TRUE(within(10s, [&] {
      return testing::window_pixel(xvfb_->display(), window_, layout_.field.x, layout_.field.y) ==
             kFieldFill;
    })) << "the import section did not open";
  }

  LeaseLayout layout_;
};

TEST_F(GuiLeaseProgram, ALeaseTypedIntoTheProgramIsGoneFromItsMemoryAfterTheImport) {
  ASSERT_NO_FATAL_FAILURE(open_import_section());
  click_at(layout_.field);
  std::this_thread::sleep_for(300ms);
  constexpr std::string_view kMarker = "ORVO-LEASE-MARKER-7f3a9c";
  ASSERT_EQ(
      run_command({"xdotool", "type", "--delay", "20", std::string(kMarker)}, xvfb_->display())
          .status,
      0);
  // The check can see a lease: before the import the typed text is in the program.
  EXPECT_TRUE(within(
      10s, [&] { return count_in_process_memory(program_->pid(), kMarker).value_or(0) >= 1; }));

  click_at(layout_.button);
  within(10s, [&] { return count_in_process_memory(program_->pid(), kMarker) == 0u; });
  EXPECT_EQ(count_in_process_memory(program_->pid(), kMarker), 0u) << "UTF-8";
  EXPECT_EQ(count_in_process_memory(program_->pid(), utf16le(kMarker)), 0u) << "UTF-16";
  close_program();
}

// A lease of `length` bytes: a JSON text around hexadecimal digits that are this run's own, so
// that no piece of it is anywhere in the program but where the paste put it.
std::string pasted_lease(std::uint64_t seed, std::size_t length) {
  std::string lease = "{\"lease\":\"";
  std::uint64_t state = seed;
  while (lease.size() < length - 2) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    lease.push_back("0123456789abcdef"[(state >> 59) & 0xF]);
  }
  return lease + "\"}";
}

// Pieces of 40 bytes from its middle, in UTF-8 and in UTF-16: a freed block's first bytes are the
// allocator's, so a copy that was freed shows only further in.
std::vector<std::string> middle_pieces(const std::string& lease) {
  std::vector<std::string> pieces;
  for (const std::size_t at : {lease.size() / 4, lease.size() / 2, lease.size() * 3 / 4}) {
    pieces.push_back(lease.substr(at, 40));
    pieces.push_back(utf16le(pieces.back()));
  }
  return pieces;
}

// How often each piece is found in the program's writable memory.
std::vector<std::size_t> copies_in(pid_t pid, const std::vector<std::string>& pieces) {
  return count_in_writable_memory(pid, pieces).value_or(std::vector<std::size_t>(pieces.size(), 1));
}

bool none_of(const std::vector<std::size_t>& counts) {
  return std::all_of(counts.begin(), counts.end(), [](std::size_t n) { return n == 0; });
}

// Searches the program's memory, again until none is found or 10 s have passed, for the pieces of
// 8 bytes of `secret` at every offset: a short text that was moved from or cleared keeps all but
// its first byte.
void expect_no_piece_of(pid_t pid, std::string_view secret) {
  const std::vector<std::string> pieces = every_piece(secret, 8);
  std::vector<std::size_t> counts;
  within(10s, [&] {
    counts = copies_in(pid, pieces);
    return none_of(counts);
  });
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(counts[i], 0u) << (i < pieces.size() / 2 ? "UTF-8 " : "UTF-16 ") << pieces[i];
  }
}

TEST_F(GuiLeaseProgram, ALeasePastedIntoTheProgramLeavesNoCopyAfterTheImport) {
  ASSERT_NO_FATAL_FAILURE(open_import_section());
  // The test's own holder of the X clipboard, as the program the lease came from.
  auto clipboard = platform::clipboard::make_x11_clipboard({xvfb_->display()});
  const auto seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Two leases of the size seen left behind, the second pasted after the first was imported,
  // then a small one, whose blocks are small enough for the heap's per-thread cache.
  std::vector<std::string> pieces;
  const std::size_t lengths[] = {40012, 40012, 700};
  for (std::size_t round = 0; round < std::size(lengths); ++round) {
    SCOPED_TRACE(round);
    const std::string lease = pasted_lease(seed + round, lengths[round]);
    const std::vector<std::string> own = middle_pieces(lease);
    pieces.insert(pieces.end(), own.begin(), own.end());
    ASSERT_TRUE(clipboard->write_text(lease));
    // The check can see a lease: once pasted, the program holds it (the field, at least).
    ASSERT_TRUE(within(30s, [&] {
      click_at(layout_.field);
      chord("a");
      chord("v");
      return within(2s, [&] {
        const auto counts = copies_in(program_->pid(), {own[2]});
        return counts[0] >= 1;
      });
    })) << "the paste did not arrive";

    click_at(layout_.button);
    std::vector<std::size_t> counts;
    within(10s, [&] {
      counts = copies_in(program_->pid(), pieces);
      return none_of(counts);
    });
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(counts[i], 0u) << "lease " << i / 6 << (i % 2 ? ", UTF-16 " : ", UTF-8 ")
                               << pieces[i - i % 2];
    }
  }
  close_program();
}

// Where the access password's row is in the program's window.
struct PasswordLayout {
  Point field;
  Point show;
  Point copy;
  Point regenerate;
};

std::optional<PasswordLayout> password_layout(const std::string& display, const Args& args,
                                              int height) {
  return read_layout<PasswordLayout>(
      display, args, height, [](ui::DesktopWindow& desktop) -> std::optional<PasswordLayout> {
        const auto fields = desktop.log().all(ui::WidgetKind::text_field);
        const ui::WidgetRecord* show = desktop.log().find("显示", ui::WidgetKind::checkbox);
        const ui::WidgetRecord* copy = desktop.log().find("复制", ui::WidgetKind::small_button);
        const ui::WidgetRecord* regenerate = desktop.log().find("重新生成");
        if (fields.empty() || !show || !copy || !regenerate) return std::nullopt;
        return PasswordLayout{centre(*fields.front()), centre(*show), centre(*copy),
                              centre(*regenerate)};
      });
}

// Pieces of 8 bytes from all along a typed secret, in UTF-8 and in UTF-16: short enough to be
// found in what a freed block keeps after the allocator's first 16 bytes.
std::vector<std::string> short_pieces(const std::string& secret) {
  std::vector<std::string> pieces;
  for (std::size_t at = 8; at + 8 <= secret.size(); at += 10) {
    pieces.push_back(secret.substr(at, 8));
    pieces.push_back(utf16le(pieces.back()));
  }
  return pieces;
}

// The field grows its text as it is typed, and ImGui keeps its own copies while it is edited;
// a shown password is drawn as text. None of it stays once the password is replaced.
TEST_F(GuiSecretProgram, APasswordTypedAndShownLeavesNoCopyOnceItIsReplaced) {
  const Args args{"--no-updates"};
  const auto layout = password_layout(xvfb_->display(), launch_line(args), kHeight);
  ASSERT_TRUE(layout) << "the password row was not found in the window";
  ASSERT_NO_FATAL_FAILURE(open_window(args));

  // This run's own letters and digits, so that no piece of them is anywhere else in the program.
  std::string typed;
  auto state =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  while (typed.size() < 40) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    typed.push_back("abcdefghijkmnpqrstuvwxyz23456789"[(state >> 59) & 0x1F]);
  }
  const std::vector<std::string> pieces = short_pieces(typed);

  // The check can see the password: once typed, the program holds it (the field, at least).
  // A typing that did not arrive is typed again over whatever did.
  ASSERT_TRUE(within(30s, [&] {
    if (copies_in(program_->pid(), {pieces[pieces.size() - 2]})[0] >= 1) return true;
    click_at(layout->field);
    chord("a");
    run_command({"xdotool", "type", "--delay", "20", typed}, xvfb_->display());
    return false;
  })) << "the typing did not arrive";
  // Shown, then replaced by a new one.
  click_at(layout->show);
  click_at(layout->regenerate);

  std::vector<std::size_t> counts;
  within(10s, [&] {
    counts = copies_in(program_->pid(), pieces);
    return none_of(counts);
  });
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(counts[i], 0u) << (i % 2 ? "UTF-16 " : "UTF-8 ") << pieces[i - i % 2];
  }
  close_program();
}

// Where the start and stop button is while sharing: the same window and app in this process,
// sharing on a port of its own. Once sharing stops, the window is laid out as a fresh one.
std::optional<Point> stop_button(const std::string& display, const Args& args, int height) {
  return read_layout<Point>(
      display, args, height, [](ui::DesktopWindow& desktop) -> std::optional<Point> {
        ui::start_sharing(desktop.app(), false);
        for (int i = 0; i < 3; ++i)
          desktop.frame();
        const ui::WidgetRecord* stop = desktop.log().find("停止共享", ui::WidgetKind::button);
        if (!stop) return std::nullopt;
        return centre(*stop);
      });
}

// A password given with --password is blanked in the program's arguments, which any local user
// can read, once the program has copied it. Sharing with it, logging in with it (and with a
// wrong one) in one write each, stopping and making a new one then leave no piece of either
// anywhere in the program: a short text that was moved from or cleared keeps all but its first
// byte, so pieces of 8 bytes at every offset are searched for. Both a password short enough to
// be kept inside a text's own bytes and a longer one, which the login's reader decodes on the
// heap.
TEST_F(GuiSecretProgram, APasswordFromTheCommandLineIsHiddenThereAndGoneOnceReplaced) {
  const Args own_port{"--no-updates", "--password", random_secret(15), "--port",
                      std::to_string(unused_loopback_port())};
  const auto stop = stop_button(xvfb_->display(), launch_line(own_port), kHeight);
  ASSERT_TRUE(stop) << "the stop button was not found in the window";
  const auto layout = password_layout(xvfb_->display(), launch_line(own_port), kHeight);
  ASSERT_TRUE(layout) << "the password row was not found in the window";
  for (const std::size_t length : {15u, 40u}) {
    SCOPED_TRACE(::testing::Message() << length << " characters");
    const std::string password = random_secret(length);
    const std::string wrong = random_secret(length);
    const std::uint16_t port = unused_loopback_port();
    ASSERT_NO_FATAL_FAILURE(open_window(
        {"--autostart", "--password", password, "--port", std::to_string(port), "--no-updates"}));
    ASSERT_TRUE(within(20s, [&] { return !login_token(port, password).empty(); }))
        << program_->error_text();
    const LoginRoute in_one_write = login_routes(port).front();
    for (const auto& [sent, right, from] :
         {std::tuple{password, true, "127.0.0.2"}, std::tuple{wrong, false, "127.0.0.3"}}) {
      const auto connection = RawConnection::open(port, from);
      ASSERT_TRUE(connection);
      EXPECT_EQ(send_login(*connection, in_one_write, sent, right), in_one_write.answers(right));
    }

    const std::string arguments =
        read_file("/proc/" + std::to_string(program_->pid()) + "/cmdline");
    EXPECT_THAT(arguments, HasSubstr(std::string("--password\0", 11) +
                                     std::string(password.size() + 1, '\0') + "--port"));
    EXPECT_THAT(arguments, Not(HasSubstr(password)));

    click_at(*stop);
    ASSERT_TRUE(within(20s, [&] { return !loopback_port_accepts(port); })) << "sharing stopped";
    click_at(layout->regenerate);

    expect_no_piece_of(program_->pid(), password);
    expect_no_piece_of(program_->pid(), wrong);
    close_program();
  }
}

// The settings a start that remembers `password` and then a stop by the user leave behind: the
// password protected with the user's key under the test's folder.
void remember(const std::filesystem::path& file, std::string_view password) {
  native::ShareOptions options;
  options.password = password;
  options.remember_password = true;
  const auto started = settings::write_started_session(file, options);
  ASSERT_TRUE(started) << started.error();
  const auto stopped = settings::write_stopped_by_user(file);
  ASSERT_TRUE(stopped) << stopped.error();
}

// A password remembered in the settings passes from the file through the launch to the window
// without a copy that outlives it: once "重新生成" replaces it, no piece of it is left. Both a
// password short enough to be kept inside a text's own bytes and a longer one.
TEST_F(GuiSecretProgram, ARememberedPasswordLeavesNoCopyOnceItIsReplaced) {
  ::setenv("LOCALAPPDATA", app_data_.path().c_str(), 1);
  const Args args{"--no-updates"};
  const auto layout = password_layout(xvfb_->display(), launch_line(args), kHeight);
  ASSERT_TRUE(layout) << "the password row was not found in the window";
  for (const std::size_t length : {15u, 28u}) {
    SCOPED_TRACE(::testing::Message() << length << " characters");
    const std::string password = random_secret(length);
    ASSERT_NO_FATAL_FAILURE(remember(settings_file(), password));
    ASSERT_NO_FATAL_FAILURE(open_window(args));
    // The check can see the password: the program opened it from the settings.
    ASSERT_TRUE(within(10s, [&] { return copies_in(program_->pid(), {password})[0] >= 1; }))
        << "the remembered password did not arrive";

    click_at(layout->regenerate);
    expect_no_piece_of(program_->pid(), password);
    close_program();
  }
}

// A copied password stops being offered once "重新生成" replaces it, and what the program kept
// to offer it, its own copy and the answer that handed it to a pasting program, is wiped: after
// another program has taken the clipboard no piece of the old password is left.
TEST_F(GuiSecretProgram, ACopiedPasswordLeavesTheClipboardAndTheProgramOnceReplaced) {
  if (!find_program("xclip")) ORVO_TOOL_MISSING("xclip is not installed");
  const std::string password = random_secret(20);
  const Args args{"--no-updates", "--password", password};
  const auto layout = password_layout(xvfb_->display(), launch_line(args), kHeight);
  ASSERT_TRUE(layout) << "the password row was not found in the window";
  ASSERT_NO_FATAL_FAILURE(open_window(args));
  const auto pasted = [&] {
    return run_command({"xclip", "-selection", "clipboard", "-o"}, xvfb_->display()).out;
  };
  // Pasted by another program, so the program has answered with it.
  ASSERT_TRUE(within(20s, [&] {
    click_at(layout->copy);
    return within(2s, [&] { return pasted() == password; });
  })) << "the copy did not arrive";

  click_at(layout->regenerate);
  EXPECT_TRUE(within(10s, [&] { return pasted().empty(); }))
      << "the replaced password is still offered";
  // The test's own holder of the X clipboard, as another program copying something.
  auto other = platform::clipboard::make_x11_clipboard({xvfb_->display()});
  ASSERT_TRUE(other->write_text("copied elsewhere"));
  EXPECT_TRUE(within(10s, [&] { return pasted() == "copied elsewhere"; }));

  expect_no_piece_of(program_->pid(), password);
  close_program();
}

// The program on a bus with a watcher: its tray icon registers, and a tray host clicks it.
class GuiTrayProgram : public GuiWindowProgram {
 protected:
  void SetUp() override {
    GuiWindowProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!bus_) ORVO_TOOL_MISSING("no dbus-daemon");
    watcher_.emplace(bus_->address());
  }

  // Sharing with --autostart on a free port, its login answered and its tray registered.
  void start_sharing() {
    port_ = unused_loopback_port();
    program_ = start(
        {"--autostart", "--password", kPassword, "--port", std::to_string(port_), "--no-updates"});
    ASSERT_NE(program_, nullptr);
    ASSERT_TRUE(within(20s, [&] { return !login_token(port_, kPassword).empty(); }))
        << program_->error_text();
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program_->pid()) + "-1";
    ASSERT_TRUE(watcher_->wait_for_registrations(1, 15s)) << program_->error_text();
    EXPECT_THAT(watcher_->registrations(), ::testing::ElementsAre(item));
    host_.emplace(bus_->address(), item);
    const auto window = window_of(*program_);
    ASSERT_TRUE(window) << "the window of process " << program_->pid();
    window_ = *window;
    ASSERT_TRUE(within(20s, [&] { return testing::window_mapped(xvfb_->display(), window_); }));
  }

  // A close request, which the tray turns into hiding the window.
  void close_to_tray(testing::MapEvents& events) {
    ASSERT_TRUE(testing::request_close(xvfb_->display(), window_));
    ASSERT_TRUE(events.wait_for_unmap(10s)) << "the close hides the window";
    EXPECT_FALSE(testing::window_mapped(xvfb_->display(), window_));
  }

  static constexpr const char* kPassword = "secret-for-tray";
  std::optional<TestWatcher> watcher_;
  std::optional<TrayHost> host_;
  std::unique_ptr<ChildProcess> program_;
  std::uint16_t port_ = 0;
  testing::WindowId window_ = 0;
};

TEST_F(GuiTrayProgram, ACloseHidesTheWindowWhileSharingGoesOnAndTheIconBringsItBack) {
  ASSERT_NO_FATAL_FAILURE(start_sharing());
  testing::MapEvents events(xvfb_->display(), window_);
  ASSERT_TRUE(events.usable());
  ASSERT_NO_FATAL_FAILURE(close_to_tray(events));
  EXPECT_EQ(program_->wait(300ms), std::nullopt) << "the program runs on";
  EXPECT_FALSE(login_token(port_, kPassword).empty()) << "sharing goes on while hidden";

  host_->activate();
  EXPECT_TRUE(events.wait_for_map(10s)) << "a left click on the icon shows the window";
  EXPECT_TRUE(testing::window_mapped(xvfb_->display(), window_));

  ASSERT_NO_FATAL_FAILURE(close_to_tray(events));
  host_->menu_event(1);  // "打开 Orvo"
  EXPECT_TRUE(events.wait_for_map(10s)) << "the menu's show brings it back too";
}

// Hidden by a close, with the icon gone (the desktop's tray host went away), the window comes
// back: nothing else would show that the program still shares the screen. Without the icon, a
// close then quits.
TEST_F(GuiTrayProgram, AHiddenWindowComesBackWhenTheIconGoes) {
  ASSERT_NO_FATAL_FAILURE(start_sharing());
  testing::MapEvents events(xvfb_->display(), window_);
  ASSERT_TRUE(events.usable());
  ASSERT_NO_FATAL_FAILURE(close_to_tray(events));
  watcher_.reset();
  EXPECT_TRUE(events.wait_for_map(10s)) << "the window is shown again";
  EXPECT_TRUE(testing::window_mapped(xvfb_->display(), window_));
  EXPECT_FALSE(login_token(port_, kPassword).empty()) << "sharing goes on";

  ASSERT_TRUE(testing::request_close(xvfb_->display(), window_));
  EXPECT_EQ(program_->wait(15s), 0) << program_->error_text();
  EXPECT_FALSE(loopback_port_accepts(port_)) << "sharing stopped with the program";
}

TEST_F(GuiTrayProgram, TheMenuTogglesSharingAndCopiesTheLocalAddressShowingTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start_sharing());
  testing::MapEvents events(xvfb_->display(), window_);
  host_->menu_event(2);  // "开始 / 停止共享"
  EXPECT_TRUE(within(10s, [&] { return !loopback_port_accepts(port_); })) << "sharing stopped";
  host_->menu_event(2);
  EXPECT_TRUE(within(20s, [&] { return !login_token(port_, kPassword).empty(); }))
      << "sharing started again with the same options";

  ASSERT_NO_FATAL_FAILURE(close_to_tray(events));
  host_->menu_event(3);  // "复制本机地址"
  EXPECT_TRUE(events.wait_for_map(10s)) << "copying brings the window to the screen";
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  std::string pasted;
  EXPECT_TRUE(within(
      10s,
      [&] {
        pasted = run_command({"xclip", "-o", "-selection", "clipboard"}, xvfb_->display()).out;
        return pasted == url;
      }))
      << "the clipboard holds '" << pasted << "'";
}

// The processes in this test's network namespace running the program, the test's own child
// included while it lives.
std::vector<pid_t> programs_in_this_namespace() {
  std::vector<pid_t> found;
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) return found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat other {};
    if (::stat((entry.path() / "ns/net").c_str(), &other) != 0 || other.st_ino != own.st_ino) {
      continue;
    }
    if (has_executed(std::stoi(name), "orvo-gui")) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(GuiTrayProgram, QuitWhileHiddenShowsTheWindowThenEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(start_sharing());
  testing::MapEvents events(xvfb_->display(), window_);
  ASSERT_NO_FATAL_FAILURE(close_to_tray(events));
  host_->menu_event(5);  // "退出"
  EXPECT_TRUE(events.wait_for_map(10s)) << "the window shows before the program ends";
  EXPECT_EQ(program_->wait(15s), 0) << program_->error_text();
  EXPECT_FALSE(loopback_port_accepts(port_)) << "sharing stopped with the program";
  EXPECT_THAT(programs_in_this_namespace(), ::testing::IsEmpty()) << "no process is left";
  EXPECT_FALSE(host_->name_has_owner(host_->service())) << "the icon left the bus";
}

}  // namespace
}  // namespace orvo::gui
