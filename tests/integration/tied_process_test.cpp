// The tied child: a real program started the way the tunnel agent is, observed through /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/process_probe.h"
#include "platform/process.h"
#include "support/process_memory.h"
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
  // The background shell reads its id from /proc, which is this program's, so the id is the one
  // this program sees ($! would be the one in the child's own PID namespace).
  auto child = TiedProcess::start(
      shell("(read -r pid rest < /proc/self/stat; echo $pid; exec sleep 300) & wait"));
  ASSERT_TRUE(child.has_value()) << child.error().system_text;
  OwnedFd out = child->take_stdout();
  const pid_t grandchild = std::stoi(read_line(out.get()));
  EXPECT_EQ(stat_field(grandchild, 5), child->pid());
  EXPECT_EQ(child->kill_and_wait(), 128 + SIGKILL);
  EXPECT_TRUE(orvo::testing::wait_until([&] { return ended(grandchild); }, 10s));
}

// What a Job object with kill-on-close ends on Windows: every process the child started, also
// one that left its process group or made a session of its own, whatever binding stands in
// (each test goes through all of kTreeBindings).

// A child with a descendant in a session of its own and one in a process group of its own, each
// holding `mark` in its environment; returns once both are in place.
std::optional<TiedProcess> start_tree(const std::string& mark, TreeBinding binding,
                                      const std::string& then = "wait") {
  auto spec =
      shell("setsid sleep 300 & perl -e 'setpgrp(0, 0) or die; exec @ARGV' sleep 300 & " + then,
            {"PATH=/usr/bin:/bin", mark});
  spec.bindings = {binding};
  auto child = TiedProcess::start(spec);
  EXPECT_TRUE(child.has_value()) << child.error().system_text;
  if (!child) return std::nullopt;
  EXPECT_EQ(child->binding(), binding);
  // Both descendants in place: one in another session, one in another group of this session.
  const bool ready = orvo::testing::wait_until(
      [&] { return orvo::testing::holders_in_other_session_and_group(mark, child->pid()); }, 20s);
  EXPECT_TRUE(ready) << tree_binding_name(binding);
  return std::move(*child);
}

TEST(TiedProcess, KillAndWaitEndsDescendantsInOtherGroupsAndSessions) {
  for (const TreeBinding binding : kTreeBindings) {
    SCOPED_TRACE(tree_binding_name(binding));
    const std::string mark = orvo::testing::unique_text("TIED_TREE_MARK=");
    auto child = start_tree(mark, binding);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->kill_and_wait(), 128 + SIGKILL);
    // Nothing of the tree is left once kill_and_wait returns.
    EXPECT_EQ(orvo::testing::processes_with_environment_entry(mark), std::vector<pid_t>{});
  }
}

TEST(TiedProcess, TheTreeEndsWhenTheChildEnds) {
  for (const TreeBinding binding : kTreeBindings) {
    SCOPED_TRACE(tree_binding_name(binding));
    const std::string mark = orvo::testing::unique_text("TIED_TREE_MARK=");
    TempDir dir("orvo_tied");
    auto child = start_tree(
        mark, binding,
        "while [ ! -e " + (dir.path() / "go").string() + " ]; do sleep 0.05; done; exit 5");
    ASSERT_TRUE(child.has_value());
    std::ofstream(dir.path() / "go") << "go";
    ASSERT_TRUE(orvo::testing::wait_until([&] { return child->exit_status().has_value(); }, 20s));
    EXPECT_EQ(child->exit_status(), 5);
    EXPECT_EQ(orvo::testing::processes_with_environment_entry(mark), std::vector<pid_t>{});
    EXPECT_EQ(child->kill_and_wait(), 5);
  }
}

// The child's parent is the tree's first process: SIGTERM to it ends the tree as a stop does.
TEST(TiedProcess, SigtermToTheTreesFirstProcessEndsTheTree) {
  for (const TreeBinding binding : kTreeBindings) {
    SCOPED_TRACE(tree_binding_name(binding));
    const std::string mark = orvo::testing::unique_text("TIED_TREE_MARK=");
    auto child = start_tree(mark, binding);
    ASSERT_TRUE(child.has_value());
    const auto fields = orvo::testing::stat_fields_after_name(child->pid());
    ASSERT_GE(fields.size(), 2u);
    const pid_t init = std::stoi(fields[1]);
    ASSERT_NE(init, ::getpid());
    ASSERT_EQ(::kill(init, SIGTERM), 0);
    ASSERT_TRUE(orvo::testing::wait_until([&] { return child->exit_status().has_value(); }, 20s));
    EXPECT_EQ(child->exit_status(), 128 + SIGKILL);
    EXPECT_EQ(orvo::testing::processes_with_environment_entry(mark), std::vector<pid_t>{});
  }
}

// Orphans that end are handed to the tree's first process, which reaps them.
TEST(TiedProcess, TheTreesFirstProcessReapsOrphans) {
  for (const TreeBinding binding : kTreeBindings) {
    SCOPED_TRACE(tree_binding_name(binding));
    auto spec = shell("for i in 1 2 3 4 5 6 7 8; do (true &); done; echo done; exec sleep 300");
    spec.bindings = {binding};
    auto child = TiedProcess::start(spec);
    ASSERT_TRUE(child.has_value()) << child.error().system_text;
    OwnedFd out = child->take_stdout();
    EXPECT_EQ(read_line(out.get()), "done");
    const auto fields = orvo::testing::stat_fields_after_name(child->pid());
    ASSERT_GE(fields.size(), 2u);
    const std::string init = fields[1];
    auto zombie_children = [&] {
      int zombies = 0;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = orvo::testing::stat_fields_after_name(std::stoi(name));
        if (stat.size() >= 2 && stat[0] == "Z" && stat[1] == init) ++zombies;
      }
      return zombies;
    };
    EXPECT_TRUE(orvo::testing::wait_until([&] { return zombie_children() == 0; }, 20s));
    EXPECT_EQ(child->kill_and_wait(), 128 + SIGKILL);
  }
}

// The tree's first process starts as a copy of this program; it gives that memory back, so it
// neither doubles this program's memory as this program writes to it nor keeps its secrets.
TEST(TiedProcess, TheTreesFirstProcessKeepsNoCopyOfThisProgramsMemory) {
  for (const TreeBinding binding : kTreeBindings) {
    SCOPED_TRACE(tree_binding_name(binding));
    std::string held;  // in this program's heap
    while (held.size() < 64)
      held += orvo::testing::unique_text("held-");
    const std::string secret = orvo::testing::unique_text("SECRET=");
    auto spec = shell("exec sleep 300", {"PATH=/usr/bin:/bin", secret});
    spec.bindings = {binding};
    auto child = TiedProcess::start(spec);
    ASSERT_TRUE(child.has_value()) << child.error().system_text;
    const auto fields = orvo::testing::stat_fields_after_name(child->pid());
    ASSERT_GE(fields.size(), 2u);
    const pid_t init = std::stoi(fields[1]);
    ASSERT_NE(init, ::getpid());
    EXPECT_GE(orvo::testing::count_in_process_memory(::getpid(), held).value_or(0), 1u);
    EXPECT_TRUE(orvo::testing::wait_until(
        [&] {
          return orvo::testing::count_in_process_memory(init, held) == 0u &&
                 orvo::testing::count_in_process_memory(init, secret) == 0u;
        },
        20s));
    // The first process still does its work.
    EXPECT_EQ(child->exit_status(), std::nullopt);
    EXPECT_EQ(child->kill_and_wait(), 128 + SIGKILL);
  }
}

TEST(TiedProcess, NoBindingAtAllIsATieFailure) {
  auto spec = shell("exit 0");
  spec.bindings = {};
  auto child = TiedProcess::start(spec);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, TiedStartFailure::Kind::tie);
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
