#include "platform/child_side.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo::platform::child_side {
namespace {

// System calls that touch no memory of glibc's: after the tree's init has given back its copy of
// this program's memory (see release_copied_memory) nothing else may run there. Each gives the
// result, or -errno.
#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
constexpr bool kCanReleaseMemory = true;
long raw_call(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
#else
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a1;
  register long x1 asm("x1") = a2;
  register long x2 asm("x2") = a3;
  register long x3 asm("x3") = a4;
  register long x4 asm("x4") = a5;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#endif
}
#else
// Elsewhere (and under the sanitizers, whose shadow memory is anonymous too) the init keeps its
// copy and calls through glibc.
constexpr bool kCanReleaseMemory = false;
long raw_call(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  const long result = ::syscall(number, a1, a2, a3, a4, a5);
  return result < 0 ? -errno : result;
}
#endif

long raw_read(int fd, void* buffer, std::size_t size) {
  return raw_call(SYS_read, fd, reinterpret_cast<long>(buffer), static_cast<long>(size));
}
void raw_close(int fd) {
  raw_call(SYS_close, fd);
}
int raw_open(const char* path, int flags) {
  return static_cast<int>(raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags));
}
int raw_open_below(int dir_fd, const char* path) {
  return static_cast<int>(
      raw_call(SYS_openat, dir_fd, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC));
}
long raw_kill(pid_t pid, int signal_number) {
  return raw_call(SYS_kill, pid, signal_number);
}
// waitpid; the status goes to `status` when it is not null.
long raw_wait(pid_t pid, int* status, int options) {
  return raw_call(SYS_wait4, pid, reinterpret_cast<long>(status), options, 0);
}
// poll with a time limit in milliseconds (-1: none).
long raw_poll(pollfd* fds, unsigned count, int milliseconds) {
  timespec limit;
  limit.tv_sec = milliseconds / 1000;
  limit.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  return raw_call(SYS_ppoll, reinterpret_cast<long>(fds), count,
                  milliseconds < 0 ? 0 : reinterpret_cast<long>(&limit), 0, 0);
}
pid_t raw_getpid() {
  return static_cast<pid_t>(raw_call(SYS_getpid));
}
[[noreturn]] void raw_exit(int code) {
  for (;;)
    raw_call(SYS_exit_group, code);
}

std::size_t length_of(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0')
    ++length;
  return length;
}

bool is_kept(int fd, std::initializer_list<int> kept, int also) {
  if (fd <= 2 || fd == also) return true;
  for (const int kept_fd : kept) {
    if (fd == kept_fd) return true;
  }
  return false;
}

// A decimal number that is the whole of `text`; false for anything else.
bool parse_number(const char* text, long& number) {
  if (*text == '\0') return false;
  number = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || number > 100000000) return false;
    number = number * 10 + (*c - '0');
  }
  return true;
}

// Calls `on_entry` with the name of each entry of the folder open at `dir_fd`, read with raw
// getdents64 from its start.
template <class OnEntry>
void for_each_entry(int dir_fd, OnEntry&& on_entry) {
  alignas(8) char buffer[4096];
  if (raw_call(SYS_lseek, dir_fd, 0, SEEK_SET) < 0) return;
  for (;;) {
    const long length =
        raw_call(SYS_getdents64, dir_fd, reinterpret_cast<long>(buffer), sizeof buffer);
    if (length <= 0) return;
    for (long offset = 0; offset < length;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name; the
      // record is 8-byte aligned.
      const auto record_length = *reinterpret_cast<const unsigned short*>(buffer + offset + 16);
      on_entry(static_cast<const char*>(buffer + offset + 19));
      offset += record_length;
    }
  }
}

// Old kernels lack close_range: read /proc/self/fd until a pass finds nothing left to close
// (closing while reading may skip entries).
bool close_listed_descriptors(std::initializer_list<int> kept) {
  const int dir_fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  bool closed_any = true;
  while (closed_any) {
    closed_any = false;
    for_each_entry(dir_fd, [&](const char* name) {
      long fd = 0;
      if (!parse_number(name, fd) || is_kept(static_cast<int>(fd), kept, dir_fd)) return;
      ::close(static_cast<int>(fd));
      closed_any = true;
    });
  }
  ::close(dir_fd);
  return true;
}

using Stage = TreeReport::Stage;

void send_tree_report(int fd, Stage stage, int error) {
  const TreeReport report{stage, error};
  while (::send(fd, &report, sizeof report, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void fail(int report_fd, Stage stage, int error) {
  send_tree_report(report_fd, stage, error);
  raw_exit(127);
}

int exit_code(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + SIGKILL;
}

// True once the lifeline's writing end is closed everywhere: this program is gone.
bool lifeline_ended(int lifeline_fd) {
  pollfd watched;
  watched.fd = lifeline_fd;
  watched.events = POLLIN;
  watched.revents = 0;
  long ready;
  do {
    ready = raw_poll(&watched, 1, 0);
  } while (ready == -EINTR);
  return ready != 0;
}

// Writes `text` to the file at `path` in one write; 0 or the failure's errno.
int write_whole_file(const char* path, const char* text, std::size_t size) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t written;
  do {
    written = ::write(fd, text, size);
  } while (written < 0 && errno == EINTR);
  int error = 0;
  if (written < 0) {
    error = errno;
  } else if (static_cast<std::size_t>(written) != size) {
    error = EIO;
  }
  ::close(fd);
  return error;
}

// This program's user and group mapped onto themselves, so that files keep their owners as the
// program sees them. An unprivileged group map needs setgroups refused first.
int map_own_ids(const TreePlan& plan) {
  int error = write_whole_file("/proc/self/setgroups", "deny", 4);
  // Kernels before 3.19 have no such file and no such rule.
  if (error != 0 && error != ENOENT) return error;
  error = write_whole_file("/proc/self/uid_map", plan.uid_map, plan.uid_map_size);
  if (error != 0) return error;
  return write_whole_file("/proc/self/gid_map", plan.gid_map, plan.gid_map_size);
}

void never_called(int) {}

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Blocks every signal and takes SIGCHLD and the ending signals through a signalfd instead. A
// namespace's first process gets only the signals it has a handler for, so each has one, which
// never runs while they are blocked.
int watch_signals() {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction action {};
  action.sa_handler = never_called;
  sigemptyset(&action.sa_mask);
  sigset_t watched;
  sigemptyset(&watched);
  ::sigaction(SIGCHLD, &action, nullptr);
  sigaddset(&watched, SIGCHLD);
  for (const int signal_number : kEndingSignals) {
    ::sigaction(signal_number, &action, nullptr);
    sigaddset(&watched, signal_number);
  }
  return ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Reads every signal waiting; true when one of them asks the tree to end.
bool drain_signals(int signal_fd) {
  bool ending = false;
  signalfd_siginfo info;
  while (raw_read(signal_fd, &info, sizeof info) == static_cast<long>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) ending = true;
  }
  return ending;
}

// The parent of the process /proc lists as `name`, or -1.
long parent_of(int proc_fd, const char* name) {
  char path[32];
  const std::size_t length = length_of(name);
  if (length + sizeof "/stat" > sizeof path) return -1;
  for (std::size_t i = 0; i < length; ++i)
    path[i] = name[i];
  const char suffix[] = "/stat";
  for (std::size_t i = 0; i < sizeof suffix; ++i)
    path[length + i] = suffix[i];
  const int fd = raw_open_below(proc_fd, path);
  if (fd < 0) return -1;
  char stat[512];
  long got;
  do {
    got = raw_read(fd, stat, sizeof stat - 1);
  } while (got == -EINTR);
  raw_close(fd);
  if (got <= 0) return -1;
  // "pid (name) state ppid ...": the name may hold ") ", so its last ')' ends it.
  long close = -1;
  for (long i = 0; i < got; ++i) {
    if (stat[i] == ')') close = i;
  }
  if (close < 0 || close + 4 >= got || stat[close + 1] != ' ' || stat[close + 3] != ' ') return -1;
  long parent = 0;
  long i = close + 4;
  for (; i < got && stat[i] >= '0' && stat[i] <= '9' && parent < 100000000; ++i)
    parent = parent * 10 + (stat[i] - '0');
  return i > close + 4 ? parent : -1;
}

void kill_children_listed(int proc_fd, pid_t self) {
  for_each_entry(proc_fd, [&](const char* name) {
    long pid = 0;
    if (parse_number(name, pid) && parent_of(proc_fd, name) == self)
      raw_kill(static_cast<pid_t>(pid), SIGKILL);
  });
}

// What the init watches once the program runs; its own copy, as nothing of the starting
// thread's memory may be left by then.
struct TreeWatch {
  TreeBinding binding;
  pid_t program;
  int signal_fd;
  int lifeline_fd;
  int proc_fd;
};

// Kills the subreaper's children until none is left. Each killed child hands its own children
// over to this process, and the next pass kills them.
void end_descendants(const TreeWatch& watch) {
  const pid_t self = raw_getpid();
  for (;;) {
    kill_children_listed(watch.proc_fd, self);
    long reaped;
    do {
      reaped = raw_wait(-1, nullptr, WNOHANG);
    } while (reaped > 0 || reaped == -EINTR);
    if (reaped < 0) return;  // no child is left
    // Some are on their way out, or are orphans handed over since the pass: look again soon.
    pollfd watched;
    watched.fd = watch.signal_fd;
    watched.events = POLLIN;
    watched.revents = 0;
    raw_poll(&watched, 1, 20);
    drain_signals(watch.signal_fd);
  }
}

[[noreturn]] void end_tree(const TreeWatch& watch) {
  // The program is not reaped yet, so its id still names its group.
  raw_kill(-watch.program, SIGKILL);
  raw_kill(watch.program, SIGKILL);
  int status = 0;
  while (raw_wait(watch.program, &status, 0) == -EINTR) {
  }
  if (watch.binding == TreeBinding::subreaper) end_descendants(watch);
  // In a PID namespace the kernel ends every process still in it as this one ends.
  raw_exit(exit_code(status));
}

// Reaps every ended child but the program; true when the program has ended (left unreaped).
bool reap_ended_children(pid_t program) {
  for (;;) {
    siginfo_t info;
    // The kernel leaves it untouched when no child has ended.
    info.si_pid = 0;
    const long result = raw_call(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&info),
                                 WEXITED | WNOHANG | WNOWAIT, 0);
    if (result == -EINTR) continue;
    if (result < 0 || info.si_pid == 0) return false;
    if (info.si_pid == program) return true;
    while (raw_wait(info.si_pid, nullptr, 0) == -EINTR) {
    }
  }
}

[[noreturn]] void watch_tree(const TreeWatch& watch) {
  for (;;) {
    pollfd watched[2];
    watched[0].fd = watch.signal_fd;
    watched[1].fd = watch.lifeline_fd;
    for (pollfd& item : watched) {
      item.events = POLLIN;
      item.revents = 0;
    }
    const long ready = raw_poll(watched, 2, -1);
    if (ready == -EINTR) continue;
    if (ready < 0 || watched[1].revents != 0) end_tree(watch);  // this program is gone
    if (drain_signals(watch.signal_fd)) end_tree(watch);
    if (reap_ended_children(watch.program)) end_tree(watch);
  }
}

// Parses "start-end perms offset dev inode [name]", the start of a /proc/self/maps line; true
// for an anonymous mapping that holds memory of this program (the heap, stacks, malloc's and
// everyone's other anonymous mappings), not the kernel's ([vdso], [vvar]...).
bool copied_memory(const char* line, std::size_t length, unsigned long& start, unsigned long& end) {
  std::size_t at = 0;
  auto hex = [&](unsigned long& value) {
    value = 0;
    std::size_t digits = 0;
    for (; at < length; ++at, ++digits) {
      const char c = line[at];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        break;
      }
      value = value * 16 + static_cast<unsigned long>(digit);
    }
    return digits > 0;
  };
  auto skip_field = [&] {
    while (at < length && line[at] != ' ')
      ++at;
    while (at < length && line[at] == ' ')
      ++at;
  };
  if (!hex(start) || at >= length || line[at++] != '-' || !hex(end)) return false;
  while (at < length && line[at] == ' ')
    ++at;
  skip_field();  // perms
  skip_field();  // offset
  skip_field();  // dev
  if (at >= length || line[at] != '0' || (at + 1 < length && line[at + 1] != ' ')) return false;
  ++at;  // inode 0: no file behind it
  while (at < length && line[at] == ' ')
    ++at;
  if (at == length) return true;
  auto named = [&](const char* prefix) {
    for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
      if (at + i >= length || line[at + i] != prefix[i]) return false;
    }
    return true;
  };
  return named("[heap]") || named("[stack") || named("[anon:");
}

struct Range {
  unsigned long start;
  unsigned long end;
};

// Up to `capacity` ranges of copied memory, not counting the one holding `kept`; -1 when the
// list of mappings cannot be read.
long collect_copied_memory(Range* ranges, long capacity, unsigned long kept) {
  const int fd = raw_open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[4096];
  // The start of the line being read: enough for the fields and the name's first characters.
  char line[160];
  std::size_t line_length = 0;
  long count = 0;
  auto finish_line = [&] {
    unsigned long start = 0;
    unsigned long end = 0;
    if (count < capacity && copied_memory(line, line_length, start, end) &&
        !(start <= kept && kept < end))
      ranges[count++] = Range{start, end};
    line_length = 0;
  };
  for (;;) {
    const long got = raw_read(fd, buffer, sizeof buffer);
    if (got == -EINTR) continue;
    if (got <= 0) break;
    for (long i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        finish_line();
      } else if (line_length < sizeof line) {
        line[line_length++] = buffer[i];
      }
    }
  }
  if (line_length > 0) finish_line();
  raw_close(fd);
  return count;
}

// Gives back every anonymous mapping of this copy of this program but the stack it runs on.
// Shared copy-on-write with this program, they would be duplicated page by page as this program
// writes to its memory for as long as the tree runs, and they hold whatever secrets this program
// held when the tree started. glibc's own data goes too, so only raw system calls follow.
void release_copied_memory() {
  if constexpr (!kCanReleaseMemory) return;
  Range ranges[512];
  const auto kept = reinterpret_cast<unsigned long>(&ranges);
  // A pass that fills the list may have left some out.
  for (int pass = 0; pass < 64; ++pass) {
    const long count = collect_copied_memory(ranges, 512, kept);
    if (count <= 0) return;
    for (long i = 0; i < count; ++i)
      raw_call(SYS_munmap, static_cast<long>(ranges[i].start),
               static_cast<long>(ranges[i].end - ranges[i].start));
    if (count < 512) return;
  }
}

[[noreturn]] void run_program(const TreePlan& plan, pid_t init, int signal_fd, int proc_fd) {
  reset_signals();
  ::close(signal_fd);
  if (proc_fd >= 0) ::close(proc_fd);
  ::close(plan.lifeline_fd);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(plan.report_fd, Stage::tie, errno);
  // The init may have ended before the death signal was set; then none would ever come.
  if (::getppid() != init) raw_exit(127);
  if (::setpgid(0, 0) != 0) fail(plan.report_fd, Stage::tie, errno);
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0)
    fail(plan.report_fd, Stage::launch, errno);
  send_tree_report(plan.report_fd, Stage::started, 0);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(plan.report_fd, Stage::launch, errno);
}

}  // namespace

void reset_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    ::sigaction(signal_number, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void close_descriptors_except(std::initializer_list<int> kept) {
  // close_range over the gaps between the kept descriptors, lowest first.
  int sorted[8];
  std::size_t count = 0;
  for (const int fd : kept) {
    if (fd <= 2 || count == std::size(sorted)) continue;
    std::size_t at = count++;
    for (; at > 0 && sorted[at - 1] > fd; --at)
      sorted[at] = sorted[at - 1];
    sorted[at] = fd;
  }
  bool done = true;
  unsigned from = 3;
  for (std::size_t i = 0; i < count && done; ++i) {
    const auto fd = static_cast<unsigned>(sorted[i]);
    if (fd > from && ::close_range(from, fd - 1, 0) != 0) done = false;
    if (fd + 1 > from) from = fd + 1;
  }
  if (done && ::close_range(from, ~0U, 0) != 0) done = false;
  if (done) return;
  if (close_listed_descriptors(kept)) return;
  // Without /proc: every number up to the descriptor limit, capped so that a huge limit does not
  // cost a million system calls.
  rlimit limit{};
  int highest = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(1 << 20))
    highest = static_cast<int>(limit.rlim_cur);
  for (int fd = 3; fd < highest; ++fd) {
    if (!is_kept(fd, kept, -1)) ::close(fd);
  }
}

void report_bytes_and_exit(int fd, const void* record, std::size_t size) {
  const char* bytes = static_cast<const char*>(record);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t written = ::write(fd, bytes, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  ::_exit(127);
}

int clone_flags(TreeBinding binding) {
  switch (binding) {
    case TreeBinding::pid_namespace:
      return CLONE_NEWPID | SIGCHLD;
    case TreeBinding::user_namespace:
      return CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD;
    case TreeBinding::subreaper:
      break;
  }
  return SIGCHLD;
}

pid_t raw_clone(int flags) {
  // No new stack: the child goes on from here on its copy of the caller's, as after fork.
  return static_cast<pid_t>(
      ::syscall(SYS_clone, static_cast<unsigned long>(flags), nullptr, nullptr, nullptr, 0UL));
}

void run_tree_init(const TreePlan& plan) {
  reset_signals();
  ::close(plan.lifeline_writer);
  const bool in_namespace = plan.binding != TreeBinding::subreaper;
  // SIGKILL of a namespace's first process ends the namespace; without one, SIGTERM lets this
  // process end the tree itself.
  if (::prctl(PR_SET_PDEATHSIG, in_namespace ? SIGKILL : SIGTERM) != 0)
    fail(plan.report_fd, Stage::tie, errno);
  // This program may have ended before the death signal was set; then none will come.
  if (lifeline_ended(plan.lifeline_fd)) raw_exit(127);
  if (in_namespace && ::getpid() != 1) fail(plan.report_fd, Stage::binding, EINVAL);
  if (plan.binding == TreeBinding::user_namespace) {
    if (const int error = map_own_ids(plan); error != 0)
      fail(plan.report_fd, Stage::binding, error);
  }
  int proc_fd = -1;
  if (plan.binding == TreeBinding::subreaper) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(plan.report_fd, Stage::binding, errno);
    // The orphans are found through /proc at the end; without it they could not be.
    proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) fail(plan.report_fd, Stage::binding, errno);
  }
  const int signal_fd = watch_signals();
  if (signal_fd < 0) fail(plan.report_fd, Stage::launch, errno);
  if (::dup2(plan.null_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0)
    fail(plan.report_fd, Stage::launch, errno);
  close_descriptors_except({plan.report_fd, plan.lifeline_fd, signal_fd, proc_fd});

  const pid_t init = ::getpid();
  const pid_t program = raw_clone(SIGCHLD);
  if (program < 0) fail(plan.report_fd, Stage::launch, errno);
  if (program == 0) run_program(plan, init, signal_fd, proc_fd);

  // The starting thread's read ends at the program's exec.
  ::close(plan.report_fd);
  // Copies of the pipes here would keep them open after the program's tree is gone.
  ::dup2(0, 1);
  ::dup2(0, 2);
  const TreeWatch watch{plan.binding, program, signal_fd, plan.lifeline_fd, proc_fd};
  // The environment the program was given, with its secrets, goes first in case the memory
  // cannot be given back.
  for (char* const* entry = plan.envp; *entry != nullptr; ++entry)
    ::explicit_bzero(*entry, ::strlen(*entry));
  release_copied_memory();
  watch_tree(watch);
}

}  // namespace orvo::platform::child_side
