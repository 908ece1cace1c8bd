// The tied child: a real program started the way the tunnel agent is, observed through /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/process_probe.h"
#include "platform/process.h"
#include "support/programs.h"

namespace orvo::platform {
namespace {

using namespace std::chrono_literals;
using orvo::testing::TempDir;
namespace fs = std::filesystem;

const std::vector<std::string> kPath{"PATH=/usr/bin:/bin"};

TiedProcessSpec shell(const std::string& script, std::vector<std::string> environment = kPath) {
  TiedProcessSpec spec;
  spec.program = "sh";
  spec.arguments = {"-c", script};
  spec.environment = std::move(environment);
  return spec;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

// Field `index` (1-based, as proc(5) counts) of /proc/<pid>/stat.
long stat_field(pid_t pid, int index) {
  const std::string stat = orvo::testing::file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const auto fields = orvo::testing::split(stat.substr(close + 2), ' ');
  if (static_cast<int>(fields.size()) < index - 2) return -1;
  return std::stol(fields[static_cast<std::size_t>(index - 3)]);
}

bool ended(pid_t pid) {
  const char state = orvo::testing::process_state(pid);
  return state == 'Z' || state == '?';
}

TEST(TiedProcess, RunsTheProgramInItsFolderWithItsEnvironmentAndStreams) {
  TempDir dir("orvo_tied");
  auto environment = kPath;
  environment.push_back("MARK=given");
  auto child = TiedProcess::start([&] {
    auto spec =
        shell("pwd; printf '%s|%s' \"$MARK\" \"$HOME\"; echo oops >&2; exit 3", environment);
    spec.working_directory = dir.path();
    return spec;
  }());
  ASSERT_TRUE(child.has_value()) << child.error().system_text;
  OwnedFd out = child->take_stdout();
  OwnedFd err = child->take_stderr();
  EXPECT_FALSE(child->take_stdout().valid());
  EXPECT_EQ(orvo::testing::read_to_end(out.get()), dir.path().string() + "\ngiven|");
  EXPECT_EQ(orvo::testing::read_to_end(err.get()), "oops\n");
  ASSERT_TRUE(orvo::testing::wait_until([&] { return child->exit_status().has_value(); }, 10s));
  EXPECT_EQ(child->exit_status(), 3);
  EXPECT_EQ(child->kill_and_wait(), 3);
  EXPECT_EQ(child->kill_and_wait(), 3);
  EXPECT_FALSE(orvo::testing::process_exists(child->pid()));
}

TEST(TiedProcess, GetsTheNullDeviceThePipesAndNoOtherDescriptor) {
  // Descriptors that a careless start would hand on: neither is close-on-exec.
  const int leaked_file = ::open("/dev/zero", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  ASSERT_GE(leaked_file, 0);
  auto child = TiedProcess::start(shell("exec sleep 300"));
  ASSERT_TRUE(child.has_value()) << child.error().system_text;
  const pid_t pid = child->pid();
  EXPECT_EQ(orvo::testing::settled_descriptors(pid), (std::vector<int>{0, 1, 2}));
  const std::string fd_folder = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(fs::read_symlink(fd_folder + "0"), "/dev/null");
  EXPECT_TRUE(fs::read_symlink(fd_folder + "1").string().starts_with("pipe:"));
  EXPECT_TRUE(fs::read_symlink(fd_folder + "2").string().starts_with("pipe:"));
  // A process group of its own, in this program's session.
  EXPECT_EQ(stat_field(pid, 5), pid);
  EXPECT_EQ(stat_field(pid, 6), ::getsid(0));
  EXPECT_EQ(child->exit_status(), std::nullopt);
  EXPECT_EQ(child->kill_and_wait(), 128 + SIGKILL);
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

TEST(TiedProcess, LaunchFailuresGiveTheSystemsText) {
  TempDir dir("orvo_tied");
  const fs::path plain = dir.path() / "not-executable";
  orvo::testing::write_program(plain, "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    const char* name;
    TiedProcessSpec spec;
    int error;
  };
  auto with_folder = [&](fs::path folder) {
    auto spec = shell("exit 0");
    spec.working_directory = std::move(folder);
    return spec;
  };
  auto program = [](std::string name, std::vector<std::string> environment = kPath) {
    TiedProcessSpec spec;
    spec.program = std::move(name);
    spec.environment = std::move(environment);
    return spec;
  };
  const Case cases[] = {
      {"missing path", program((dir.path() / "missing").string()), ENOENT},
      {"bare name not on PATH", program("no-such-program-here"), ENOENT},
      {"bare name without PATH entries", program("sh", {"PATH="}), ENOENT},
      {"empty name", program(""), ENOENT},
      {"not executable", program(plain.string()), EACCES},
      {"a folder", program(dir.path().string()), EACCES},
      {"missing working folder", with_folder(dir.path() / "gone"), ENOENT},
      {"NUL in an argument", shell(std::string("exit\0 0", 7)), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = TiedProcess::start(c.spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, TiedStartFailure::Kind::launch);
    EXPECT_EQ(child.error().system_text, std::generic_category().message(c.error));
  }
}

TEST(TiedProcess, ARelativeProgramPathCountsFromThisProgramsFolder) {
  TempDir dir("orvo_tied");
  orvo::testing::write_program(dir.path() / "bin" / "tool", "#!/bin/sh\npwd\n");
  fs::create_directories(dir.path() / "work");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  TiedProcessSpec spec;
  spec.program = "bin/tool";
  spec.working_directory = dir.path() / "work";
  spec.environment = kPath;
  auto child = TiedProcess::start(spec);
  fs::current_path(before);
  ASSERT_TRUE(child.has_value()) << child.error().system_text;
  OwnedFd out = child->take_stdout();
  EXPECT_EQ(orvo::testing::read_to_end(out.get()), (dir.path() / "work").string() + "\n");
  EXPECT_EQ(child->kill_and_wait(), 0);
}

// The death signal follows the thread that forked: a child started from a thread that then ends
// must live on.
TEST(TiedProcess, OutlivesTheThreadThatStartedIt) {
  TempDir dir("orvo_tied");
  std::optional<TiedProcess> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    auto started = TiedProcess::start([&] {
      auto spec = shell("while [ ! -e go ]; do sleep 0.05; done; echo alive");
      spec.working_directory = dir.path();
      return spec;
    }());
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child.has_value());
  // Once the thread is gone from /proc, any death signal its end would send has been sent.
  const fs::path task = "/proc/self/task/" + std::to_string(starter);
  ASSERT_TRUE(orvo::testing::wait_until([&] { return !fs::exists(task); }, 10s));
  std::ofstream(dir.path() / "go") << "go";
  OwnedFd out = child->take_stdout();
  EXPECT_EQ(orvo::testing::read_to_end(out.get()), "alive\n");
  EXPECT_EQ(child->kill_and_wait(), 0);
}

TEST(TiedProcess, KillAndWaitEndsTheWholeGroup) {
  auto child = TiedProcess::start(shell("sleep 300 & echo $!; wait"));
  ASSERT_TRUE(child.has_value()) << child.error().system_text;
  OwnedFd out = child->take_stdout();
  const pid_t grandchild = std::stoi(read_line(out.get()));
  EXPECT_EQ(stat_field(grandchild, 5), child->pid());
  EXPECT_EQ(child->kill_and_wait(), 128 + SIGKILL);
  EXPECT_TRUE(orvo::testing::wait_until([&] { return ended(grandchild); }, 10s));
}

TEST(TiedProcess, DestructionKillsTheChild) {
  pid_t pid = 0;
  {
    auto child = TiedProcess::start(shell("exec sleep 300"));
    ASSERT_TRUE(child.has_value()) << child.error().system_text;
    pid = child->pid();
    TiedProcess moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_FALSE(orvo::testing::process_exists(pid));
}

}  // namespace
}  // namespace orvo::platform
