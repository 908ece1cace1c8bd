// A process of another local user ("nobody", through setpriv) that binds an abstract Unix socket
// name, as any local user may: the single-instance guard must not take it for a running copy of
// the program. Changing the user needs root; without it the tests that use this skip.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace orvo::testing
