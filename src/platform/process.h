// Processes: this program's id, the detached child, a program started to outlive this one
// (the update script), and the tied child, a program that must not outlive this one (the tunnel
// agent), with everything it starts. The detached child runs in a session of its own, has no
// death signal, inherits standard input, output and error and nothing else of this program's
// descriptors. The tied child is what a Job object with kill-on-close gives on Windows, see
// TiedProcess.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvo::platform {

std::uint32_t current_process_id();

// This program's environment as "NAME=value" entries, in the order the system keeps them.
std::vector<std::string> current_environment();
// The value of the first "NAME=value" entry named `name`; none when there is no such entry.
std::optional<std::string> environment_value(std::span<const std::string> environment,
                                             std::string_view name);

// An owned descriptor, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

class DetachedProcess {
 public:
  // Starts the program at `program`, which must be an absolute path: it is never looked up on
  // PATH and no shell is involved. Its argv[0] is that path, followed by `arguments` unchanged;
  // the environment is this program's. A program that cannot be run (missing, not executable,
  // not a program) fails here with the system's text.
  static std::expected<DetachedProcess, std::string> start(const std::filesystem::path& program,
                                                           std::span<const std::string> arguments);

  DetachedProcess(DetachedProcess&& other) noexcept;
  DetachedProcess& operator=(DetachedProcess&& other) noexcept;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;
  // Does not end the child: it is meant to outlive this object and this program. A child that
  // has already ended is reaped; one that ends later stays a zombie until this program exits
  // and init adopts it.
  ~DetachedProcess();

  // The exit status once the child has ended (128 + the signal number when a signal ended it),
  // none while it runs; never waits. The failure is the system's text.
  std::expected<std::optional<int>, std::string> try_wait();
  // Ends the child at once (SIGKILL). Nothing to do once it has been reaped.
  std::expected<void, std::string> kill();
  // Waits for the child to end and gives its exit status as try_wait does.
  std::expected<int, std::string> wait();

  pid_t pid() const { return pid_; }

 private:
  explicit DetachedProcess(pid_t pid) : pid_(pid) {}
  void reap_if_ended() noexcept;

  pid_t pid_ = -1;
  // Set once waitpid has collected the child; its id may belong to another process from then on.
  std::optional<int> exit_status_;
};

// How a tied child's descendants are bound to it, so that they end with it whatever process
// group or session they moved to.
enum class TreeBinding {
  // A PID namespace of the child's own: the kernel ends every process in it when its first
  // process ends. Needs the privilege to make one (CAP_SYS_ADMIN).
  pid_namespace,
  // The same inside a user namespace of its own, for a program without that privilege: the
  // child keeps this program's user and group ids (files of other owners show the overflow id,
  // "nobody"), and may not change its supplementary groups.
  user_namespace,
  // No namespace: the first process is a child subreaper, so every orphaned descendant becomes
  // its child, and it kills them all (found through /proc) when it ends. Only a SIGKILL sent to
  // that first process from outside escapes it.
  subreaper,
};

// The order in which a tied child's start tries them: the first that can be made is used.
inline constexpr TreeBinding kTreeBindings[] = {
    TreeBinding::pid_namespace, TreeBinding::user_namespace, TreeBinding::subreaper};

// "pid-namespace", "user-namespace", "subreaper"; and back (none for another text).
std::string_view tree_binding_name(TreeBinding binding);
std::optional<TreeBinding> tree_binding_named(std::string_view name);

// What a tied child runs and with what.
struct TiedProcessSpec {
  // A path (a relative one counts from this program's current folder, not from
  // `working_directory`) or a bare name, looked up in the folders of PATH as `environment` has it
  // (the system's default folders when it has none).
  std::string program;
  // The arguments after argv[0], which is `program` as given.
  std::vector<std::string> arguments;
  // The child's current folder; empty keeps this program's.
  std::filesystem::path working_directory;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> environment;
  // The bindings to try, in order.
  std::vector<TreeBinding> bindings{std::begin(kTreeBindings), std::end(kTreeBindings)};
};

// Why a tied child did not start, and the system's text for it.
struct TiedStartFailure {
  enum class Kind {
    // The thread that clones the child and outlives it could not be started.
    keeper_thread,
    // The program could not be found or run, or its streams or folder not be set up.
    launch,
    // The death signal or the process group could not be set, or none of the bindings asked for
    // could be made: the child could not be tied.
    tie,
  };
  Kind kind;
  std::string system_text;
};

// A child that dies with this program, and all its descendants with it. The child runs below a
// first process of ours (the tree's init, see TreeBinding) that binds the descendants: it ends
// them all when the program ends, when this program is gone (however it ended: the init gets
// SIGKILL or SIGTERM as its death signal and also watches a pipe that only this program holds),
// and on kill_and_wait; it reaps orphans handed to it meanwhile. The death signal fires when the
// cloning thread ends, not the process, so the clone happens on a keeper thread of its own that
// lives until the init has been reaped.
//
// The program leads a process group of its own, in this program's session; standard input is
// the null device, standard output and error are pipes whose reading ends this object holds, and
// no other descriptor of this program reaches it. In a PID namespace it sees other process ids
// than this program does (its own is 2, its init 1); /proc is this program's.
class TiedProcess {
 public:
  // Starts the child and returns once the program runs (its exec succeeded), bound by the first
  // of `spec.bindings` that can be made here.
  static std::expected<TiedProcess, TiedStartFailure> start(const TiedProcessSpec& spec);

  TiedProcess(TiedProcess&& other) noexcept;
  TiedProcess& operator=(TiedProcess&& other) noexcept;
  TiedProcess(const TiedProcess&) = delete;
  TiedProcess& operator=(const TiedProcess&) = delete;
  // Ends the child and its whole tree and waits, as kill_and_wait does.
  ~TiedProcess();

  // The reading ends of the child's standard output and error; each can be taken once (an
  // invalid descriptor afterwards).
  OwnedFd take_stdout() { return std::move(stdout_); }
  OwnedFd take_stderr() { return std::move(stderr_); }

  // The exit status once the child has ended (128 + the signal number when a signal ended it),
  // none while it runs; never waits. Its descendants have ended by then too.
  std::optional<int> exit_status() const;

  // Ends the child with SIGKILL, and every descendant of it, and waits until none of them is
  // left; gives the child's exit status. Nothing to do the second time.
  int kill_and_wait() noexcept;

  // The program's process id as this program sees it.
  pid_t pid() const { return pid_; }
  TreeBinding binding() const { return binding_; }

  struct Keeper;

 private:
  TiedProcess(pid_t pid, TreeBinding binding, std::shared_ptr<Keeper> keeper, std::thread thread,
              OwnedFd lifeline, OwnedFd out, OwnedFd err);

  pid_t pid_ = -1;
  TreeBinding binding_ = TreeBinding::pid_namespace;
  std::shared_ptr<Keeper> keeper_;
  std::thread thread_;
  // The writing end of the init's lifeline; closing it tells the init that this program is gone.
  OwnedFd lifeline_;
  OwnedFd stdout_;
  OwnedFd stderr_;
  std::optional<int> final_status_;
};

}  // namespace orvo::platform
