// The hand-off to the apply script against a stand-in for Windows PowerShell: a shell script at
// $SystemRoot/System32/WindowsPowerShell/v1.0/powershell.exe that records how it was started
// and then behaves as the real script would, or fails to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integration/process_probe.h"
#include "platform/process.h"
#include "support/programs.h"
#include "updater/apply_script.h"
#include "updater/update_helper.h"

namespace orvo::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orvo::testing::file_text;

enum class FakeMode { Ready, ExitAtOnce, Hang };

class UpdateHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("SystemRoot")) old_system_root_ = old;
    system_root_ = dir_.path() / "Windows";
    powershell_ = system_root_ / "System32/WindowsPowerShell/v1.0/powershell.exe";
    paths_.updates_dir = dir_.path() / "updates";
    paths_.cache_dir = paths_.updates_dir / "0.2.0-00000000000000ff";
    paths_.install_dir = dir_.path() / "Programs" / "Orvo";
    paths_.app_exe = paths_.install_dir / "Orvo.exe";
    paths_.installer = paths_.cache_dir / "installer.exe";
    fs::create_directories(paths_.cache_dir);
    fs::create_directories(paths_.install_dir);
    orvo::testing::write_program(paths_.app_exe, "app");
    orvo::testing::write_program(paths_.installer, "installer");
    update_.version = "0.2.0";
    update_.display_version = "v0.2.0";
    update_.sha256 = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
    update_.bytes = 9;
    ::setenv("SystemRoot", system_root_.c_str(), 1);
  }

  void TearDown() override {
    if (auto pid = fake_pid()) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, WNOHANG);  // ours unless a starter process ran it
    }
    if (old_system_root_)
      ::setenv("SystemRoot", old_system_root_->c_str(), 1);
    else
      ::unsetenv("SystemRoot");
  }

  // The stand-in records its pid, its arguments one per line and its descriptors, then acts.
  void install_fake(FakeMode mode) {
    std::string script = "#!/bin/sh\n";
    script += "echo $$ > '" + (dir_.path() / "fake.pid.tmp").string() + "'\n";
    script +=
        "mv '" + (dir_.path() / "fake.pid.tmp").string() + "' '" + pid_file().string() + "'\n";
    script +=
        "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file().string() + "'\n";
    script += "ls /proc/$$/fd > '" + (dir_.path() / "fake.fds").string() + "'\n";
    script += "plan=; previous=\n";
    script += "for a in \"$@\"; do [ \"$previous\" = -PlanPath ] && plan=$a; previous=$a; done\n";
    switch (mode) {
      case FakeMode::Ready:
        script += "ready=$(sed -n 's/^  \"readyFile\": \"\\(.*\\)\",$/\\1/p' \"$plan\")\n";
        script += "printf ready > \"$ready\"\n";
        script += "exec sleep 60\n";
        break;
      case FakeMode::ExitAtOnce:
        script += "exit 3\n";
        break;
      case FakeMode::Hang:
        script += "exec sleep 60\n";
        break;
    }
    orvo::testing::write_program(powershell_, script);
  }

  fs::path pid_file() const { return dir_.path() / "fake.pid"; }
  fs::path args_file() const { return dir_.path() / "fake.args"; }

  std::optional<pid_t> fake_pid() const {
    const std::string text = file_text(pid_file());
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

  pid_t wait_for_fake_pid() const {
    EXPECT_TRUE(orvo::testing::wait_until([&] { return fake_pid().has_value(); }, 10s));
    return fake_pid().value_or(-1);
  }

  std::vector<std::string> expected_arguments() const {
    return {powershell_.string(),
            "-NoLogo",
            "-NoProfile",
            "-NonInteractive",
            "-ExecutionPolicy",
            "Bypass",
            "-WindowStyle",
            "Hidden",
            "-File",
            (paths_.cache_dir / "apply-update.ps1").string(),
            "-PlanPath",
            (paths_.cache_dir / "plan.json").string()};
  }

  UpdatePlan expected_plan(std::uint32_t pid) const {
    UpdatePlan plan;
    plan.parent_pid = pid;
    plan.installer = paths_.installer.string();
    plan.install_dir = paths_.install_dir.string();
    plan.app_exe = paths_.app_exe.string();
    plan.sha256 = update_.sha256;
    plan.bytes = update_.bytes;
    plan.version = update_.version;
    plan.ready_file = (paths_.cache_dir / "ready").string();
    plan.log_file = (paths_.cache_dir / "installer.log").string();
    plan.result_file = (paths_.updates_dir / "last-result.json").string();
    return plan;
  }

  orvo::testing::TempDir dir_{"orvo_handoff"};
  std::optional<std::string> old_system_root_;
  fs::path system_root_;
  fs::path powershell_;
  HandOffPaths paths_;
  PendingUpdate update_;
};

TEST_F(UpdateHandOff, ReadyScriptMeansSuccessAndItKeepsRunning) {
  install_fake(FakeMode::Ready);
  const auto result = hand_off_to_apply_script(paths_, update_);
  ASSERT_TRUE(result.has_value()) << result.error();

  const pid_t pid = wait_for_fake_pid();
  EXPECT_EQ(orvo::testing::split(file_text(args_file()), '\n'), expected_arguments());
  EXPECT_EQ(file_text(paths_.cache_dir / "plan.json"),
            plan_json_text(expected_plan(static_cast<std::uint32_t>(::getpid()))));
  EXPECT_EQ(file_text(paths_.cache_dir / "apply-update.ps1"), apply_script_file_bytes());
  EXPECT_EQ(file_text(paths_.cache_dir / "ready"), "ready");
  // The script waits on for this program to exit; the program does not wait for it.
  EXPECT_TRUE(orvo::testing::process_exists(pid));
  EXPECT_NE(orvo::testing::process_state(pid), 'Z');
  // The verified installer stays where it was.
  EXPECT_EQ(file_text(paths_.installer), "installer");
}

TEST_F(UpdateHandOff, ScriptThatEndsWithoutReadyFileIsAFailedStart) {
  install_fake(FakeMode::ExitAtOnce);
  const auto result = hand_off_to_apply_script(paths_, update_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "升级助手启动失败，应用未退出；请检查 PowerShell 安全策略");
  // Written before the start, and left on the disk.
  EXPECT_TRUE(fs::exists(paths_.cache_dir / "plan.json"));
  EXPECT_TRUE(fs::exists(paths_.cache_dir / "apply-update.ps1"));
  EXPECT_FALSE(fs::exists(paths_.cache_dir / "ready"));
}

TEST_F(UpdateHandOff, ScriptThatNeverGetsReadyIsEndedAfterTheLimit) {
  install_fake(FakeMode::Hang);
  const auto result = hand_off_to_apply_script(
      paths_, update_, HelperWait{.poll_interval = 20ms, .ready_limit = 600ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "升级助手未就绪，应用未退出");
  const pid_t pid = wait_for_fake_pid();
  // Killed and reaped: the id is gone, not even a zombie is left.
  EXPECT_FALSE(orvo::testing::process_exists(pid));
  EXPECT_FALSE(fs::exists(paths_.cache_dir / "ready"));
}

TEST_F(UpdateHandOff, PowerShellThatCannotBeStartedIsRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> system_root;
    int mode;  // of powershell.exe; 0 = none there
    std::string text;
  };
  const std::string root = system_root_.string();
  const Case cases[] = {
      {"unset", std::nullopt, 0755, "无法启动升级助手: SystemRoot 未设置或不是绝对路径"},
      {"empty", "", 0755, "无法启动升级助手: SystemRoot 未设置或不是绝对路径"},
      {"relative", "Windows", 0755, "无法启动升级助手: SystemRoot 未设置或不是绝对路径"},
      {"drive letter", "C:\\Windows", 0755, "无法启动升级助手: SystemRoot 未设置或不是绝对路径"},
      {"missing", root, 0, "无法启动升级助手: No such file or directory"},
      {"not executable", root, 0644, "无法启动升级助手: Permission denied"},
  };
  // A relative SystemRoot must not resolve against the current folder, where a powershell.exe
  // waits that would record its start.
  const auto old_dir = fs::current_path();
  fs::current_path(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(powershell_);
    if (c.mode != 0) {
      install_fake(FakeMode::Ready);
      ::chmod(powershell_.c_str(), static_cast<mode_t>(c.mode));
    }
    if (c.system_root)
      ::setenv("SystemRoot", c.system_root->c_str(), 1);
    else
      ::unsetenv("SystemRoot");
    const auto result = hand_off_to_apply_script(paths_, update_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.text);
  }
  fs::current_path(old_dir);
  EXPECT_FALSE(fs::exists(args_file()));
  EXPECT_FALSE(fs::exists(paths_.cache_dir / "ready"));
}

TEST_F(UpdateHandOff, UnsupportedPathIsRefusedBeforeAnythingIsWritten) {
  install_fake(FakeMode::Ready);
  struct Case {
    const char* name;
    fs::path HandOffPaths::*member;
    std::string bad;
  };
  const Case cases[] = {
      {"installer quote", &HandOffPaths::installer, "installer\".exe"},
      {"install folder invalid UTF-8", &HandOffPaths::install_dir, "Orvo\xFF"},
      {"executable line feed", &HandOffPaths::app_exe, "Orvo\n.exe"},
      {"cache folder carriage return", &HandOffPaths::cache_dir, "0.2.0-\r"},
      {"updates folder quote", &HandOffPaths::updates_dir, "up\"dates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOffPaths paths = paths_;
    paths.*c.member = (paths_.*c.member).parent_path() / c.bad;
    const auto result = hand_off_to_apply_script(paths, update_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "更新路径包含不支持的字符");
    for (const fs::path& folder : {paths_.cache_dir, paths.cache_dir}) {
      EXPECT_FALSE(fs::exists(folder / "apply-update.ps1"));
      EXPECT_FALSE(fs::exists(folder / "plan.json"));
    }
  }
  EXPECT_FALSE(fs::exists(args_file()));
  EXPECT_EQ(file_text(paths_.installer), "installer");
}

TEST_F(UpdateHandOff, UnwritableCacheFolderFailsWithTheSystemsText) {
  install_fake(FakeMode::Ready);
  HandOffPaths paths = paths_;
  paths.cache_dir = paths_.updates_dir / "not-created";
  const auto result = hand_off_to_apply_script(paths, update_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "写入升级助手失败: No such file or directory");

  // The script is written, the plan is not: a folder stands where plan.json would go.
  fs::create_directories(paths_.cache_dir / "plan.json");
  const auto plan_result = hand_off_to_apply_script(paths_, update_);
  ASSERT_FALSE(plan_result.has_value());
  EXPECT_EQ(plan_result.error(), "写入升级计划失败: Is a directory");
  EXPECT_FALSE(fs::exists(args_file()));
}

TEST_F(UpdateHandOff, ScriptOutlivesTheProgramThatStartedIt) {
  install_fake(FakeMode::Ready);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // The program that hands off: it holds a descriptor without close-on-exec, as the
    // single-instance socket may be, and ends right after the hand-off.
    ::close(report[0]);
    const int leaked = ::open("/dev/null", O_RDONLY);
    ::fcntl(leaked, F_DUPFD, 100);
    const auto result = hand_off_to_apply_script(paths_, update_);
    const std::string text = result ? std::string("ok") : result.error();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  const std::string reported = orvo::testing::read_to_end(report[0]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_EQ(reported, "ok");

  const pid_t pid = wait_for_fake_pid();
  // The stand-in ends in `exec sleep`; from then on its descriptors are what it inherited.
  ASSERT_TRUE(
      orvo::testing::wait_until([&] { return orvo::testing::process_name(pid) == "sleep"; }, 10s));
  // The starter is gone; a death signal would have ended the script with it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(orvo::testing::process_exists(pid));
  EXPECT_NE(orvo::testing::process_state(pid), 'Z');
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(orvo::testing::settled_descriptors(pid), (std::vector<int>{0, 1, 2}))
      << "the shell had: " << file_text(dir_.path() / "fake.fds");
  // Started by the starter's process id, which the plan names as the program to wait for.
  EXPECT_EQ(file_text(paths_.cache_dir / "plan.json"),
            plan_json_text(expected_plan(static_cast<std::uint32_t>(starter))));
}

}  // namespace
}  // namespace orvo::updater
