#include "platform/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/secure_wipe.h"

namespace orvo::platform {
namespace {

std::mutex& standard_error_lock() {
  static std::mutex lock;
  return lock;
}

// Straight to the descriptor: no stdio or iostream buffer can split the line or hold part of it.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // Nothing sensible to report a failing stream to; a write that takes nothing would only
    // repeat for ever.
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write_diagnostic_line(std::string_view line) {
  std::string whole(line);
  if (whole.empty() || whole.back() != '\n') whole += '\n';
  const std::lock_guard lock(standard_error_lock());
  write_all(STDERR_FILENO, whole);
}

void write_standard_output(std::string_view text) {
  write_all(STDOUT_FILENO, text);
}

// A line can carry a secret (the console's banner shows the password): its copy, made with the
// newline's room from the start so that it never moves, wipes itself.
void write_standard_output_line(std::string_view line) {
  SecretString whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  write_all(STDOUT_FILENO, whole);
}

}  // namespace orvo::platform
