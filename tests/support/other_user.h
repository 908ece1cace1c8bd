// Processes of another local user ("nobody", through setpriv): one that binds an abstract Unix
// socket name, as any local user may (the single-instance guard must not take it for a running
// copy of the program), and readers of other processes' command lines, which every local user
// may read. Changing the user needs root; without it the tests that use these skip.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"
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

// The other user reading every process's command line in /proc, sweep after sweep, from its
// start until `stop`: each command line that holds one of the secrets it was given, once for each
// process that showed it. The secrets reach it in its environment, hexadecimal, so that its own
// command line holds none of them.
class CommandLineWatch {
 public:
  struct Sighting {
    pid_t pid;
    std::string command_line;  // the arguments, each ended by a NUL
  };

  static std::expected<CommandLineWatch, std::string> start(
      const std::vector<std::string>& secrets) {
    if (const std::string reason = cannot_run_as_other_user(); !reason.empty())
      return std::unexpected(reason);
    static constexpr const char* kScript =
        "import os, signal\n"
        "secrets = [bytes.fromhex(s) for s in os.environ['WATCHED_SECRETS'].split()]\n"
        "stopping = []\n"
        "signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))\n"
        "seen = {}\n"
        "sweeps = 0\n"
        "print('watching', flush=True)\n"
        "while not stopping:\n"
        "    sweeps += 1\n"
        "    for name in os.listdir('/proc'):\n"
        "        if not name.isdigit():\n"
        "            continue\n"
        "        try:\n"
        "            with open('/proc/' + name + '/cmdline', 'rb') as f:\n"
        "                line = f.read()\n"
        "        except OSError:\n"
        "            continue\n"
        "        if any(s in line for s in secrets):\n"
        "            seen[(name, line)] = True\n"
        "for name, line in seen:\n"
        "    print(name, line.hex())\n"
        "print('end', sweeps, flush=True)\n";
    std::string hex;
    for (const std::string& secret : secrets) {
      hex += platform::hex_lower(
          std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
      hex += ' ';
    }
    auto reader = ChildProcess::start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups", "/usr/bin/python3", "-c", kScript},
                                      {{"WATCHED_SECRETS", hex}});
    if (!reader) return std::unexpected("the reader did not start");
    if (reader->read_line(std::chrono::seconds(30)) != "watching")
      return std::unexpected("the reader did not start: " + reader->error_text());
    return CommandLineWatch(std::move(reader));
  }

  // Ends the sweeps; every sighting, or the reason there is no account of them. `sweeps` is how
  // many sweeps were begun.
  std::expected<std::vector<Sighting>, std::string> stop(std::size_t& sweeps) {
    reader_->send_signal(SIGTERM);
    std::vector<Sighting> sightings;
    while (auto line = reader_->read_line(std::chrono::seconds(60))) {
      if (line->starts_with("end ")) {
        sweeps = std::stoul(line->substr(4));
        return sightings;
      }
      const auto space = line->find(' ');
      Sighting sighting{static_cast<pid_t>(std::stol(line->substr(0, space))), {}};
      for (std::size_t at = space + 1; at + 1 < line->size(); at += 2)
        sighting.command_line += static_cast<char>(std::stoi(line->substr(at, 2), nullptr, 16));
      sightings.push_back(std::move(sighting));
    }
    return std::unexpected("the reader gave no account: " + reader_->error_text());
  }

 private:
  explicit CommandLineWatch(std::unique_ptr<ChildProcess> reader) : reader_(std::move(reader)) {}
  std::unique_ptr<ChildProcess> reader_;
};

}  // namespace orvo::testing
