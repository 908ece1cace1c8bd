// What runs in this program's children before they run a program: the detached child's and the
// tied child's preparations, and the first process of a tied child's tree, which binds every
// descendant of the program to itself and ends them all when it ends.
//
// All of it runs in a copy of a multi-threaded process, so it keeps to plain system calls: no
// allocation, no locks, no stdio. The tied child's processes are made by raw clones (glibc's fork
// would take locks another thread may have held at the copy), so they also avoid everything of
// glibc that reads the calling thread's state (raise, abort, pthread_*, fork).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>

#include "platform/process.h"

namespace orvo::platform::child_side {

// Default dispositions and no blocked signal, whatever the starting thread had.
void reset_signals();

// Closes every descriptor above standard error except those in `kept` (negative entries are
// ignored). Some descriptors (the single-instance socket, libraries') lack close-on-exec, and
// none of them may reach a program started from here.
void close_descriptors_except(std::initializer_list<int> kept);

// Writes all of `size` bytes (retrying interrupted and short writes), then ends the process with
// exit status 127.
[[noreturn]] void report_bytes_and_exit(int fd, const void* record, std::size_t size);

// One message of a tied child's processes to the starting thread, on a sequenced-packet socket
// whose receiving end asks for the sender's credentials.
struct TreeReport {
  enum class Stage : int {
    // From the program's process just before its exec; the credentials give its process id as
    // the starting thread sees it, whatever namespace the program runs in.
    started,
    // Failures, by what failed (see TiedStartFailure::Kind).
    launch,
    tie,
    // The binding asked for cannot be made here; another may be tried.
    binding,
  };
  Stage stage;
  int error;
};

// Everything the tree's processes need, made before the clone.
struct TreePlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;  // null: keep the current folder
  TreeBinding binding = TreeBinding::pid_namespace;
  // All of these are 3 or above, so putting the standard streams in place overwrites none.
  int null_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
  // The reading end of a pipe whose writing end only this program holds: it reports the end of
  // the stream once this program is gone, however it ended.
  int lifeline_fd = -1;
  // The writing end, inherited by the copy, which must close it.
  int lifeline_writer = -1;
  // "<id> <id> 1\n": this program's user and group mapped onto themselves in a user namespace.
  char uid_map[32] = {};
  std::size_t uid_map_size = 0;
  char gid_map[32] = {};
  std::size_t gid_map_size = 0;
};

// The flags of the clone that makes the tree's first process for `binding`.
int clone_flags(TreeBinding binding);

// A clone with fork's semantics (the child continues from the call and gets 0) that runs no
// fork handler; -1 with errno on failure.
pid_t raw_clone(int flags);

// The tree's first process: sets up its binding, starts the program's process and then lives as
// long as it. Ends the whole tree when the program's process ends (with its exit status, 128 +
// the signal number when a signal ended it), when this program is gone (the lifeline, and the
// death signal), or on SIGTERM, SIGINT, SIGHUP or SIGQUIT; reaps every orphan handed to it
// meanwhile. Never returns.
[[noreturn]] void run_tree_init(const TreePlan& plan);

}  // namespace orvo::platform::child_side
