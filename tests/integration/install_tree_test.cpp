// The build as a user installs it: `cmake --install <build> --prefix <dir>` into a folder of the
// test's own, then both installed programs run from there on an Xvfb display of the test's own:
// the console host serves the viewer page and every browser file and ends on Ctrl+C, the
// desktop program reports the project's release, serves the login while sharing and ends on
// SIGTERM.
//
// The desktop program takes the machine's single-instance name (one per network namespace):
// as root this test process moves into a network namespace of its own, and CTest's resource
// lock covers the case where it may not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/loopback.h"
#include "support/polling.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/xvfb.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

constexpr const char* kCmake = ORVO_CMAKE_COMMAND;
constexpr const char* kBuildDir = ORVO_BUILD_DIR;
constexpr const char* kSourceDir = ORVO_SOURCE_DIR;
constexpr const char* kVersion = ORVO_PROJECT_VERSION;
// The GNU folders below the prefix, as the build's GNUInstallDirs gives them.
constexpr const char* kBinDir = ORVO_INSTALL_BINDIR;
constexpr const char* kDocDir = ORVO_INSTALL_DOCDIR;
constexpr const char* kPassword = "installed-secret";

// The program's environment without the options and switches a test's shell might carry.
Args clean_environment(const Args& set) {
  Args command{"env"};
  for (const char* name : {"DISPLAY", "LOCALAPPDATA", "QUILLET_PORT", "QUILLET_FPS",
                           "QUILLET_JPEG_WIDTH", "QUILLET_JPEG_QUALITY", "QUILLET_PASSWORD",
                           "QUILLET_LAN", "QUILLET_DEV_NO_AUTH", "ORVO_DEVICE_ID", "ORVO_TRANSPORT",
                           "ORVO_GPU_PIPELINE", "ORVO_AGENT_PATH", "HOST_STANDIN_HEVC_ENCODERS"}) {
    command.push_back("-u");
    command.push_back(name);
  }
  command.insert(command.end(), set.begin(), set.end());
  return command;
}

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Children inherit the namespace, so the desktop program meets no other copy of itself.
    if (::unshare(CLONE_NEWNET) == 0) bring_loopback_up();
  }

  void SetUp() override {
    const ProgramResult install =
        run_program({kCmake, "--install", kBuildDir, "--prefix", prefix_.path().string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
  }

  fs::path installed(const std::string& program) const {
    return prefix_.path() / kBinDir / program;
  }

  // A display for a program that shows the screen or a window.
  const XvfbServer* display() {
    if (!xvfb_) {
      auto server = XvfbServer::start({.width = 1024, .height = 768});
      if (!server) return nullptr;
      xvfb_.emplace(std::move(*server));
    }
    return &*xvfb_;
  }

  TempDir prefix_{"orvo_install"};
  TempDir app_data_{"orvo_install_appdata"};
  std::optional<XvfbServer> xvfb_;
};

TEST_F(InstalledTree, HoldsBothProgramsUnderBinAndTheReadmeUnderDoc) {
  for (const char* program : {"quillet-windows", "orvo-gui"}) {
    SCOPED_TRACE(program);
    const fs::path file = installed(program);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(::access(file.c_str(), X_OK), 0) << file << " is not executable";
  }
  const fs::path readme = prefix_.path() / kDocDir / "README.md";
  ASSERT_TRUE(fs::is_regular_file(readme)) << readme;
  EXPECT_EQ(read_file(readme), read_file(fs::path(kSourceDir) / "README.md"));
}

TEST_F(InstalledTree, TheConsoleHostServesThePageAndEveryBrowserFileAndEndsOnCtrlC) {
  const XvfbServer* xvfb = display();
  if (xvfb == nullptr) ORVO_TOOL_MISSING("no X server");
  auto host = ChildProcess::start(
      clean_environment({"DISPLAY=" + xvfb->display(), installed("quillet-windows").string(),
                         "--port", "0", "--password", kPassword}));
  ASSERT_NE(host, nullptr);
  std::optional<std::uint16_t> port;
  const std::string prefix = "Browser: http://127.0.0.1:";
  for (int line = 0; line < 6 && !port; ++line) {
    const auto text = host->read_line(20s);
    ASSERT_TRUE(text) << "banner cut short: " << host->error_text();
    if (text->starts_with(prefix))
      port = static_cast<std::uint16_t>(std::stoi(text->substr(prefix.size())));
  }
  ASSERT_TRUE(port) << host->error_text();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  const HttpReply page = curl({base + "/"});
  EXPECT_EQ(page.status, 200) << page.curl_error;
  EXPECT_THAT(page.body, HasSubstr(R"(data-no-jpeg-fallback="true")"));
  // The browser files come from the program itself, byte for byte as the source has them.
  for (const auto& entry : fs::directory_iterator(fs::path(kSourceDir) / "web")) {
    const std::string name = entry.path().filename().string();
    if (name == "index.html") continue;
    SCOPED_TRACE(name);
    const HttpReply file = curl({base + "/" + name});
    EXPECT_EQ(file.status, 200) << file.curl_error;
    EXPECT_EQ(file.body, read_file(entry.path()));
  }
  EXPECT_FALSE(login_token(*port, kPassword).empty()) << "the password does not log in";

  host->send_signal(SIGINT);
  EXPECT_EQ(host->wait(15s), 0) << host->error_text();
}

TEST_F(InstalledTree, TheDesktopProgramReportsTheReleaseServesTheLoginAndEndsOnSigterm) {
  const ProgramResult identity =
      run_program(clean_environment({"LOCALAPPDATA=" + app_data_.path().string(),
                                     installed("orvo-gui").string(), "--version-json"}));
  EXPECT_EQ(identity.status, 0) << identity.err;
  EXPECT_THAT(identity.out, HasSubstr(std::string(R"("releaseVersion":")") + kVersion + "\""));
  const ProgramResult help =
      run_program(clean_environment({installed("orvo-gui").string(), "--help"}));
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_THAT(help.out, StartsWith("Orvo Windows GUI\n"));

  const XvfbServer* xvfb = display();
  if (xvfb == nullptr) ORVO_TOOL_MISSING("no X server");
  const std::uint16_t port = unused_loopback_port();
  auto program = ChildProcess::start(clean_environment(
      {"DISPLAY=" + xvfb->display(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvo-bus",
       "LIBGL_ALWAYS_SOFTWARE=1", "LOCALAPPDATA=" + app_data_.path().string(),
       installed("orvo-gui").string(), "--autostart", "--no-updates", "--password", kPassword,
       "--port", std::to_string(port)}));
  ASSERT_NE(program, nullptr);
  EXPECT_TRUE(within(30s, [&] { return !login_token(port, kPassword).empty(); }))
      << program->error_text();
  const HttpReply page = curl({"http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(page.status, 200) << page.curl_error;

  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(15s), 0) << program->error_text();
  EXPECT_FALSE(loopback_port_accepts(port)) << "sharing stopped with the program";
}

}  // namespace
}  // namespace orvo::testing
