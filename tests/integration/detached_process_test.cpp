#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "integration/process_probe.h"
#include "platform/process.h"
#include "support/programs.h"

namespace orvo::platform {
namespace {

using namespace std::chrono_literals;
using orvo::testing::file_text;
using orvo::testing::TempDir;

std::vector<std::string> args(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(DetachedProcess, ReportsTheExitStatusOnceTheChildHasEnded) {
  auto child = DetachedProcess::start("/bin/sh", args({"-c", "exit 7"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  std::optional<int> status;
  ASSERT_TRUE(orvo::testing::wait_until(
      [&] {
        auto ended = child->try_wait();
        EXPECT_TRUE(ended.has_value()) << ended.error();
        if (ended && *ended) status = *ended;
        return status.has_value();
      },
      10s));
  EXPECT_EQ(*status, 7);
  // Reaped by try_wait; asking again gives the same answer and does not touch the id.
  EXPECT_EQ(child->try_wait().value(), std::optional<int>(7));
  EXPECT_EQ(child->wait().value(), 7);
  EXPECT_TRUE(child->kill().has_value());
  EXPECT_FALSE(orvo::testing::process_exists(child->pid()));
}

TEST(DetachedProcess, RunsUntilKilledThenWaitGivesTheSignal) {
  auto child = DetachedProcess::start("/bin/sleep", args({"30"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_EQ(orvo::testing::file_text("/proc/" + std::to_string(child->pid()) + "/cmdline"),
            std::string("/bin/sleep\0"
                        "30\0",
                        14));
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
  EXPECT_EQ(child->try_wait().value(), std::optional<int>(128 + SIGKILL));
  EXPECT_FALSE(orvo::testing::process_exists(child->pid()));
}

TEST(DetachedProcess, ExecFailuresGiveTheSystemsText) {
  TempDir dir("orvo_detached");
  const auto plain = dir.path() / "not-executable";
  orvo::testing::write_program(plain, "#!/bin/sh\nexit 0\n", 0644);
  const auto garbage = dir.path() / "not-a-program";
  orvo::testing::write_program(garbage, "plain words, no interpreter line\n", 0755);
  struct Case {
    std::filesystem::path program;
    int error;
  };
  const Case cases[] = {
      {dir.path() / "missing", ENOENT},
      {dir.path() / "no-folder" / "program", ENOENT},
      {plain, EACCES},
      {dir.path(), EACCES},
      {garbage, ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto child = DetachedProcess::start(c.program, {});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), std::strerror(c.error));
  }
}

TEST(DetachedProcess, ArgumentsArriveUnchanged) {
  TempDir dir("orvo_detached");
  const auto out = dir.path() / "argv";
  const std::vector<std::string> passed = {
      "-c",
      "printf '%s\\0' \"$0\" \"$@\" > \"$OUT_FILE\"",
      "zero",
      "two words",
      "\"double\" 'single' \\back\\",
      "",
      "中文 路径",
      "$HOME `id` ; | & > <",
      "-PlanPath",
      "\t\nline",
  };
  ::setenv("OUT_FILE", out.c_str(), 1);
  auto child = DetachedProcess::start("/bin/sh", passed);
  ::unsetenv("OUT_FILE");
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_EQ(child->wait().value(), 0);
  std::string expected;
  for (std::size_t i = 2; i < passed.size(); ++i) {
    expected += passed[i];
    expected += '\0';
  }
  EXPECT_EQ(file_text(out), expected);
}

TEST(DetachedProcess, BareAndRelativeNamesAreNeverLookedUp) {
  TempDir dir("orvo_detached");
  // A program of that name on PATH and in the current folder would run if either were used.
  const auto marker = dir.path() / "ran";
  orvo::testing::write_program(dir.path() / "probe-program",
                               "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const auto old_dir = std::filesystem::current_path();
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  std::filesystem::current_path(dir.path());
  for (const char* name : {"probe-program", "./probe-program", "sh"}) {
    SCOPED_TRACE(name);
    auto child = DetachedProcess::start(name, {});
    ASSERT_FALSE(child.has_value());
    EXPECT_NE(child.error().find("不是绝对路径"), std::string::npos) << child.error();
  }
  std::filesystem::current_path(old_dir);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(DetachedProcess, ChildHasItsOwnSessionAndOnlyTheStandardStreams) {
  // A descriptor without close-on-exec, as a library or the single-instance socket may leave.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int high = ::fcntl(leaked, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  auto child = DetachedProcess::start("/bin/sleep", args({"30"}));
  ::close(leaked);
  ::close(high);
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t pid = child->pid();
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(orvo::testing::settled_descriptors(pid), (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
}

TEST(DetachedProcess, DestroyingTheHandleLeavesTheChildRunning) {
  pid_t pid = -1;
  {
    auto child = DetachedProcess::start("/bin/sleep", args({"30"}));
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->pid();
  }
  EXPECT_NE(orvo::testing::process_state(pid), 'Z');
  EXPECT_TRUE(orvo::testing::process_exists(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(DetachedProcess, CurrentProcessIdIsThisProcess) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace orvo::platform
