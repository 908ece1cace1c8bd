// Processes of another local user ("nobody", through setpriv): one that binds an abstract Unix
// socket name, as any local user may (the single-instance guard must not take it for a running
// copy of the program), and a reader of another process's command line, which every local user
// may read. Changing the user needs root; without it the tests that use these skip.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/programs.h"

namespace orvo::testing {

// Whether a test may start processes of another user here; the reason when it may not.
inline std::string cannot_run_as_other_user() {
  if (::geteuid() != 0) return "needs root to start a process as another user (setpriv)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "no /usr/bin/setpriv";
  if (::access("/usr/bin/python3", X_OK) != 0) return "no /usr/bin/python3";
  return {};
}

enum class Answering { listens, deaf };

// The other user's process holding `name` (listening or merely bound) until it is destroyed;
// none when it could not bind the name. It runs in the caller's network namespace.
inline std::unique_ptr<ChildProcess> other_user_holding(std::string_view name,
                                                        Answering answering) {
  // The abstract name is the text after a leading NUL, as the guard binds it.
  static constexpr const char* kScript =
      "import signal, socket, sys\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "s.bind('\\0' + sys.argv[1])\n"
      "if sys.argv[2] == 'listens':\n"
      "    s.listen(16)\n"
      "print('bound', flush=True)\n"
      "signal.pause()\n";
  auto holder =
      ChildProcess::start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                           "--clear-groups", "/usr/bin/python3", "-c", kScript, std::string(name),
                           answering == Answering::listens ? "listens" : "deaf"});
  if (!holder) return nullptr;
  if (holder->read_line(std::chrono::seconds(30)) != "bound") return nullptr;
  return holder;
}

// What `ps` and /proc/<pid>/cmdline show of a process to another local user (nobody), who
// needs no right over it for that: its arguments, each ended by a NUL. The reason when no such
// user can be taken on.
inline std::expected<std::string, std::string> command_line_seen_by_another_user(pid_t pid) {
  if (const std::string reason = cannot_run_as_other_user(); !reason.empty())
    return std::unexpected(reason);
  const ProgramResult run =
      run_program({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "cat",
                   "/proc/" + std::to_string(pid) + "/cmdline"});
  if (run.status != 0) return std::unexpected("setpriv: " + run.err);
  return run.out;
}

// The arguments as /proc/<pid>/cmdline holds them: each ended by a NUL.
inline std::string command_line_of(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments)
    line.append(argument).push_back('\0');
  return line;
}

// The process's command line is `expected` as the process's own user and another local user read
// it in /proc, and `ps` shows none of `secrets` in it.
inline void expect_command_line(pid_t pid, const std::vector<std::string>& expected,
                                const std::vector<std::string>& secrets) {
  const std::string line = command_line_of(expected);
  EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/cmdline"), line);
  const ProgramResult ps = run_program({"ps", "-ww", "-o", "args=", "-p", std::to_string(pid)});
  EXPECT_EQ(ps.status, 0) << ps.err;
  for (const std::string& secret : secrets)
    EXPECT_EQ(ps.out.find(secret), std::string::npos) << "ps shows " << secret << ": " << ps.out;
  if (const auto seen = command_line_seen_by_another_user(pid)) {
    EXPECT_EQ(*seen, line) << "as the user nobody";
  } else {
    std::cout << "not read as another user: " << seen.error() << "\n";
  }
}

}  // namespace orvo::testing
